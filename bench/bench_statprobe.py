"""zirkbase.statprobe against the Python loops it stands for: StatFileSeq of every
standard-library file and of as many missing names against os.stat with try/except,
and ListFilesAndDirs of the standard library against os.walk and a recursive
os.scandir."""
import os
import pathlib
import sys
import tokenize

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import report  # noqa: E402

from zirkbase import statprobe  # noqa: E402

LIB = str(pathlib.Path(tokenize.__file__).parent)
existing = [str(p) for p in sorted(pathlib.Path(LIB).rglob("*")) if p.is_file()]
missing = [name + ".missing" for name in existing]


def stat_loop(names):
    values = []
    for name in names:
        try:
            values.append(os.stat(name).st_mtime)
        except OSError:
            values.append(-1.0)
    return values


for label, names in (("existing", existing), ("missing", missing)):
    assert statprobe.StatFileSeq(names, 8, -1.0) == stat_loop(names)
    report(f"StatFileSeq {len(names)} {label}", (lambda: statprobe.StatFileSeq(names, 8, -1.0), 3),
           (lambda: stat_loop(names), 3), "os.stat loop with try/except")


def walk_listing():
    files, dirs = [], []
    for path, dirnames, filenames in os.walk(LIB):
        dirs.extend(os.path.join(path, d) for d in dirnames)
        files.extend(os.path.join(path, f) for f in filenames)
    return files, dirs


def scandir_listing():
    files, dirs = [], []

    def walk(path):
        with os.scandir(path) as entries:
            for entry in entries:
                if entry.is_dir():
                    dirs.append(entry.path)
                    if not entry.is_symlink():
                        walk(entry.path)
                else:
                    files.append(entry.path)

    walk(LIB)
    return files, dirs


ours = statprobe.ListFilesAndDirs(LIB, 1)
assert sorted(ours[0]) == sorted(walk_listing()[0]) == sorted(scandir_listing()[0])
list_ours = (lambda: statprobe.ListFilesAndDirs(LIB, 1), 3)
report(f"ListFilesAndDirs {len(ours[0])} files", list_ours, (walk_listing, 3), "os.walk")
report(f"ListFilesAndDirs {len(ours[0])} files", list_ours, (scandir_listing, 3),
       "recursive os.scandir")
