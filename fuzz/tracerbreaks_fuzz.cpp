// Fuzz harness of fasttracer's breakpoint table and its registry of canonical
// pathnames, in an embedded interpreter with the tracer compiled in (bound to that
// interpreter by name as on import).  Every input first makes a small tree of folders,
// files and symbolic links (dangling ones, and links to an ancestor, among them) under a
// fresh folder that is the working directory while the input runs; then each group of
// bytes is one call: adding a breakpoint, clearing, enabling or ignoring a line's
// breakpoints, editing their condition, listing a line or a file, clearing them all,
// registering or looking up a canonical pathname, reading the changed lists, or one of
// the switches.  Names are the tree's, absolute or relative, with "." and ".." parts,
// doubled separators and compiled-file endings, or raw bytes (NULs and bytes that decode
// to lone surrogates); numbers range past a C int; a few arguments are of no type the
// call takes.
//
// Invariants: every answer is the one of a model in Python.  Breakpoints are kept per
// line, newest first, with ids counted from 1 after a reset; a line's edits touch only
// the breakpoints set for the same file text; a condition is kept up to a NUL, and one
// without a UTF-8 form is none.  A name's key in the registry is its absolute name
// (relative ones folded like os.path.normpath, a final ".pyc" or ".pyo" cut to its
// source); a key registered names itself unless its file (as os.stat finds it, through
// links) was registered under another key first; a look-up falls back on the file and
// then on the checksum first registered.  With nothing run, the changed lists are
// empty.  An argument that cannot be taken raises exactly the error the argument
// parser gives (TypeError, ValueError for a NUL, OverflowError past a C int,
// UnicodeEncodeError for a lone surrogate), or TypeError for a condition that is no
// str, and changes nothing.
#include "pyembed.h"

#ifndef ZK_FUZZ_DIR
#error "ZK_FUZZ_DIR must name the fuzz folder with the tree helper"
#endif

extern "C" void* TracerBreaksModule();
extern "C" int TracerBreaksFreshFileOps();

namespace {

constexpr char kChecks[] = "import sys\nsys.path.insert(0, '" ZK_FUZZ_DIR "')\n" R"PY(
import os
import shutil
import tempfile
import fasttracer as ft
import fuzztree

ROOT = tempfile.mkdtemp(prefix="tracerbreaks-fuzz-")
HOME = os.getcwd()
INT_MIN, INT_MAX = -2**31, 2**31 - 1
# Numbers: small ones meet each other; the rest are the edges of a C int, past them,
# and objects of other types (True is an int).
NUMBERS = (1, 2, 3, 1, 2, 0, -1, 7, True, INT_MAX, INT_MIN, INT_MAX + 1, INT_MIN - 1, 2**64,
           1.5, "1", None)
CONDITIONS = (None, "", "x > 1", "y", "a\0b", "\0x", "\udcff", "caf\u00e9", 5, b"x")
CHECKSUMS = ("", "k1", "k2", "k1", "\udcff", "a\0b", None, b"k", 5)
FAILED = object()


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def more(self):
        return self.pos < len(self.data)

    def byte(self):
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def chunk(self, limit):
        n = self.byte() % (limit + 1)
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out


def build(r, top):
    """The tree's entries (absolute names); entries that cannot be made are left out."""
    tree = fuzztree.Tree(top)
    for i in range(r.byte() % 8):
        kind, parent = r.byte() % 4, r.pick(tree.dirs)
        name = fuzztree.entry_name(r.chunk(10), i)
        if kind == 3:
            tree.add(parent, name, fuzztree.LINK,
                     target=r.pick([top + "/nowhere", top, "."] + tree.made))
        else:
            # Half the files are sources, which compiled-file names fold onto.
            tree.add(parent, name + (".py" if kind == 1 else ""), min(kind, fuzztree.FILE))
    return tree.made


def name_of(r, pool):
    way, base = r.byte() % 12, r.pick(pool)
    if way < 4:
        return base
    if way == 4:
        return base + r.pick((".pyc", ".PYO", "c", "o"))
    if way == 5:
        return "./" + base if not base.startswith("/") else base.replace("/", "/./", 1)
    if way == 6:
        head, _, tail = base.rpartition("/")
        return head + "/zz/../" + tail if head else "zz/../" + tail
    if way == 7:
        return base.replace("/", "//") + r.pick(("", "/", "/."))
    if way == 8:
        return r.pick(("..", ".", "", "/", "<string>", "../" + os.path.basename(base)))
    if way < 11:
        return os.fsdecode(r.chunk(16))
    return r.pick((b"f.py", 3, None, "\ud800.py", base + "\0"))


def text_error(value, none_ok=False):
    if value is None and none_ok:
        return None
    if not isinstance(value, str):
        return TypeError
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return UnicodeEncodeError
    return ValueError if "\0" in value else None


def int_error(value):
    if not isinstance(value, int):
        return TypeError
    return None if INT_MIN <= value <= INT_MAX else OverflowError


def first_error(*checks):
    for error in checks:
        if error is not None:
            return error
    return None


def cond_error(cond):
    return None if cond is None or isinstance(cond, str) else TypeError


def kept_condition(cond):
    if cond is None or text_error(cond) is UnicodeEncodeError:
        return None
    return cond.split("\0")[0] or None


def call(expected, fn, *args):
    try:
        got = fn(*args)
    except (TypeError, ValueError, OverflowError) as e:
        assert type(e) is expected, (fn.__name__, args, repr(e), expected)
        return FAILED
    assert expected is None, (fn.__name__, args, "took it", expected)
    return got


class Model:
    def __init__(self, cwd):
        self.cwd = cwd
        self.lines = {}  # line -> breakpoints, newest first
        self.next_id = 1
        self.by_name, self.by_file, self.by_checksum = {}, {}, {}

    # ---------------------------------------------------------------- breakpoints

    def matching(self, file, line):
        return [bp for bp in self.lines.get(line, []) if bp["file"] == file]

    def add(self, file, line, enabled, temporary, cond, ignore):
        bp = dict(id=self.next_id, file=file, line=line, enabled=int(enabled != 0),
                  temporary=int(temporary != 0), cond=kept_condition(cond), ignore=ignore)
        self.next_id += 1
        self.lines.setdefault(line, []).insert(0, bp)
        return bp["id"]

    def clear(self, file, line):
        kept = [bp for bp in self.lines.get(line, []) if bp["file"] != file]
        if kept:
            self.lines[line] = kept
        else:
            self.lines.pop(line, None)

    def line_list(self, file, line):
        return [(bp["id"], bp["enabled"], bp["temporary"], bp["cond"], bp["ignore"], 0)
                for bp in self.matching(file, line)]

    def file_list(self, file):
        return sorted((line,) + entry for line in self.lines
                      for entry in self.line_list(file, line))

    def files(self):
        return {bp["file"] for bps in self.lines.values() for bp in bps}

    # ---------------------------------------------------------------- registry

    def key(self, name):
        raw = name.encode("utf-8")
        if len(raw) > 3 and raw[-4:].lower() in (b".pyc", b".pyo"):
            name = raw[:-1].decode("utf-8")
        if name.startswith("/"):
            return name
        return os.path.normpath(os.path.join(self.cwd, name))

    @staticmethod
    def file_of(key):
        try:
            st = os.stat(key)
        except OSError:
            return None
        return (st.st_dev, st.st_ino)

    def register(self, name, checksum):
        key, fresh = self.key(name), 0
        if key not in self.by_name:
            found = self.file_of(key)
            self.by_name[key] = key if found is None else self.by_file.setdefault(found, key)
            fresh = 1
        if checksum:
            self.by_checksum.setdefault(checksum, key)
        return (self.by_name[key], fresh)

    def lookup(self, name, checksum):
        key = self.key(name)
        if key in self.by_name:
            return self.by_name[key]
        found = self.file_of(key)
        if found is not None and found in self.by_file:
            return self.by_file[found]
        return self.by_checksum.get(checksum) if checksum else None


def compare_all(model, pool):
    for file in model.files() | {n for n in pool if text_error(n) is None}:
        got = ft.get_file_breaks(file)
        assert sorted(got) == model.file_list(file), (file, got, model.file_list(file))
    for line, bps in model.lines.items():
        for file in {bp["file"] for bp in bps}:
            assert ft.get_breaks(file, line) == model.line_list(file, line), (file, line)
    assert ft.get_changed_bps_lists() == ([], [])


def step(r, model, pool):
    op = r.byte() % 12
    file = name_of(r, pool)
    line = r.pick(NUMBERS)
    if op < 2:
        checksum, enabled, temporary = r.pick(CHECKSUMS), r.pick(NUMBERS), r.pick(NUMBERS)
        cond, ignore = r.pick(CONDITIONS), r.pick(NUMBERS)
        expected = first_error(text_error(file), text_error(checksum), int_error(line),
                               int_error(enabled), int_error(temporary), int_error(ignore),
                               cond_error(cond))
        got = call(expected, ft.set_break, file, checksum, line, enabled, temporary, cond, ignore)
        if got is not FAILED:
            assert got == model.add(file, line, enabled, temporary, cond, ignore), got
        return got is not FAILED
    if op == 2:
        got = call(first_error(text_error(file), int_error(line)), ft.clear_breaks, file, line)
        if got is not FAILED:
            assert got is None
            model.clear(file, line)
        return got is not FAILED
    if op in (3, 4):
        value = r.pick(NUMBERS)
        fn = ft.enable_breaks if op == 3 else ft.ignore_breaks
        got = call(first_error(text_error(file), int_error(line), int_error(value)), fn, file,
                   line, value)
        if got is not FAILED:
            for bp in model.matching(file, line):
                if op == 3:
                    bp["enabled"] = int(value != 0)
                else:
                    bp["ignore"] = value
        return got is not FAILED
    if op == 5:
        cond = r.pick(CONDITIONS)
        got = call(first_error(text_error(file), int_error(line), cond_error(cond)),
                   ft.set_breaks_cond, file, line, cond)
        if got is not FAILED:
            for bp in model.matching(file, line):
                bp["cond"] = kept_condition(cond)
        return got is not FAILED
    if op == 6:
        if r.byte() % 4 == 0:
            assert ft.clear_all_breaks() is None
            model.lines.clear()
        return True
    if op == 7:
        expected = first_error(text_error(file), int_error(line))
        got = call(expected, ft.get_breaks, file, line)
        if got is not FAILED:
            assert got == model.line_list(file, line), (file, line, got)
        got = call(text_error(file), ft.get_file_breaks, file)
        if got is not FAILED:
            assert sorted(got) == model.file_list(file), (file, got)
        return True
    if op in (8, 9):
        checksum = r.pick(CHECKSUMS)
        args = (file,) if r.byte() % 2 else (file, checksum)
        given = args[1] if len(args) > 1 else None
        expected = first_error(text_error(file), text_error(given, none_ok=True))
        if op == 8:
            got = call(expected, ft.register_canonical_pathname, *args)
            if got is not FAILED:
                assert got == model.register(file, given), (args, got)
        else:
            got = call(expected, ft.lookup_canonical_pathname, *args)
            if got is not FAILED:
                assert got == model.lookup(file, given), (args, got)
        return got is not FAILED
    if op == 10:
        assert ft.get_changed_bps_lists() == ([], [])
        return True
    fn = ft.set_use_canonical_pathnames if r.byte() % 2 else ft.enable_checksums
    got = call(int_error(line), fn, line)
    assert got in (None, FAILED)
    return got is not FAILED


def check(data):
    r = Reader(data)
    ft.reset()
    ft.set_use_canonical_pathnames(1)
    ft.enable_checksums(1)
    top = tempfile.mkdtemp(dir=ROOT)
    os.chdir(top)
    try:
        made = build(r, top)
        pool = [top] + made + [os.path.relpath(p, top) for p in made]
        model = Model(os.getcwd())
        for _ in range(64):
            if not r.more():
                break
            if not step(r, model, pool):
                compare_all(model, pool)
        compare_all(model, pool)
    finally:
        os.chdir(HOME)
        shutil.rmtree(top, ignore_errors=True)
)PY";

PyObject* gCheck = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  auto* module = static_cast<PyObject*>(TracerBreaksModule());
  PyObject* modules = PySys_GetObject("modules");  // borrowed
  if (!module || !modules || PyDict_SetItemString(modules, "fasttracer", module) < 0)
    fuzzembed::Die("binding the tracer");
  gCheck = fuzzembed::Global(fuzzembed::RunChecks(kChecks), "check");
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return -1;
  if (TracerBreaksFreshFileOps() != 0) fuzzembed::Die("a fresh file operations record");
  fuzzembed::CheckInput(gCheck, data, size, "breakpoint table invariant broken");
  return 0;
}
