"""tserver.xquickmonitor's get_canonical_pathname over the standard library's file
names, first (every name registered) and repeated (every name found again), against a
plain Python implementation of the same rules: pathname kinds, pruned compiled names,
os.path.abspath for names that are not obviously absolute, os.stat for the file
number, and dicts by name, number and checksum."""
import os
import pathlib
import sys
import time
import tokenize

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import report  # noqa: E402

from tserver import xquickmonitor  # noqa: E402

LIB = pathlib.Path(tokenize.__file__).parent
# The library's files by their absolute names, as code objects name them; and by names
# relative to the library's folder, which both sides make absolute with os.path.abspath.
ABSOLUTE = [str(p) for p in sorted(LIB.rglob("*.py"))]
os.chdir(LIB)
RELATIVE = [os.path.relpath(p) for p in ABSOLUTE]


class PlainManager:
    """The rules of the module's canonical-pathname manager, in Python."""

    def __init__(self):
        self.by_name, self.by_fileno, self.by_checksum, self.not_found = {}, {}, {}, {}

    @staticmethod
    def kind(name):
        if not name:
            return 4
        if name.startswith("<frozen ") and name.endswith(">"):
            return 3
        if name.startswith("<") and name.endswith(">"):
            return 4
        if name.startswith("x-zirkide-python-shell://"):
            return 5
        return 0

    @staticmethod
    def absname(name):
        if name[-4:].lower() in (".pyc", ".pyo"):
            name = name[:-1]
        return name if name.startswith("/") else os.path.abspath(name)

    def fileno(self, abs_name):
        now = time.monotonic()
        cached = self.not_found.get(abs_name)
        if cached is not None:
            if now - cached < 3:
                return None
            self.not_found.pop(abs_name, None)
        try:
            st = os.stat(abs_name)
        except OSError:
            self.not_found[abs_name] = now
            return None
        return (st.st_dev, st.st_ino)

    def lookup(self, name, checksum=None):
        abs_name = self.absname(name)
        found = self.by_name.get(abs_name)
        if found is not None:
            return found
        fileno = self.fileno(abs_name)
        if fileno is not None:
            found = self.by_fileno.get(fileno)
            if found is not None:
                return found
        return self.by_checksum.get(checksum) if checksum else None

    def register(self, name, checksum=None):
        abs_name = self.absname(name)
        found = self.by_name.get(abs_name)
        if found is not None:
            return found
        fileno = self.fileno(abs_name)
        canonical = self.by_fileno.get(fileno) if fileno is not None else None
        if canonical is None and checksum:
            canonical = self.by_checksum.get(checksum)
        if canonical is None:
            canonical = abs_name
        self.by_name[abs_name] = canonical
        if fileno is not None:
            self.by_fileno.setdefault(fileno, canonical)
        if checksum:
            self.by_checksum.setdefault(checksum, canonical)
        return canonical

    def get(self, name, checksum=None):
        kind = self.kind(name)
        if kind == 4:
            return None
        if kind != 0:
            return name
        found = self.lookup(name, checksum)
        return found if found is not None else self.register(name, checksum)


def measure(label, names):
    def first_ours():
        xquickmonitor.reset()
        get = xquickmonitor.get_canonical_pathname
        for name in names:
            get(name)

    def first_plain():
        get = PlainManager().get
        for name in names:
            get(name)

    plain = PlainManager()
    first_ours()
    assert [xquickmonitor.get_canonical_pathname(n) for n in names] == [plain.get(n) for n in names]

    def repeated_ours():
        get = xquickmonitor.get_canonical_pathname
        for name in names:
            get(name)

    def repeated_plain():
        get = plain.get
        for name in names:
            get(name)

    print(f"get_canonical_pathname over {len(names)} standard-library names, {label}")
    report("  first (each registered)", (first_ours, 1), (first_plain, 1), "plain Python manager")
    report("  repeated (each found by name)", (repeated_ours, 5), (repeated_plain, 5),
           "plain Python manager")


measure("absolute", ABSOLUTE)
measure("relative", RELATIVE)
