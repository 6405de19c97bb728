// Fuzz harness of zirkbase.statprobe, in an embedded interpreter: every input is made
// into a small tree of directories, files and symbolic links under a fresh folder (a
// byte per entry picks its kind, its parent among the directories made so far and, for
// a link, its target; the names come from the input, decoded with surrogate escapes
// and cut at the first separator), then listed and its names' status read.
//
// Invariants: the recursive listing is the one the entries give in scandir order
// (links to directories listed but not entered, names without a file-system encoding
// left out), the flat one is the top level of it; the status values of the listed
// names and of names that do not exist are os.stat's (its inode, mode and size), the
// default where os.stat fails; the comparison form reports exactly the names whose
// value differs from the old one given.
#include "pyembed.h"

#ifndef ZK_FUZZ_TESTS_DIR
#error "ZK_FUZZ_TESTS_DIR must name the tests folder with the listing oracle"
#endif
#ifndef ZK_FUZZ_DIR
#error "ZK_FUZZ_DIR must name the fuzz folder with the tree helper"
#endif

namespace {

constexpr char kChecks[] = "TESTS_DIR = '" ZK_FUZZ_TESTS_DIR "'\nFUZZ_DIR = '" ZK_FUZZ_DIR "'\n" R"PY(
import os
import shutil
import sys
import tempfile
sys.path[:0] = [TESTS_DIR, FUZZ_DIR]
import fuzztree
from listingoracle import scandir_listing
from zirkbase import statprobe

ROOT = tempfile.mkdtemp(prefix="statprobe-fuzz-")
MISSING = object()


def build(data, top):
    tree = fuzztree.Tree(top)
    for i, raw in enumerate(data.split(b"\0")[:24]):
        if not raw:
            continue
        kind, where, rest = raw[0] % 3, raw[1:2] or b"\0", raw[2:] or b"n"
        parent = tree.dirs[where[0] % len(tree.dirs)]
        target = tree.made[where[0] % len(tree.made)] if tree.made else "nowhere"
        tree.add(parent, fuzztree.entry_name(rest[:40], i), kind, rest, target)
    return tree.made


def status(name):
    try:
        st = os.stat(name)
    except (OSError, ValueError):
        return MISSING
    return (st.st_ino, st.st_mode, st.st_size)


def check(data):
    top = tempfile.mkdtemp(dir=ROOT)
    try:
        build(data, top)
        for recursive in (1, 0):
            got = statprobe.ListFilesAndDirs(top, recursive)
            assert tuple(got) == scandir_listing(top, recursive), (recursive, got)
        files, dirs = scandir_listing(top, True)
        names = files + dirs + [top + "/missing", top + "/" + (files + ["x"])[0] + "/below"]
        values = statprobe.StatFileSeq(names, (1, 0, 6), MISSING)
        assert values == [status(n) for n in names], (names, values)
        old = [v if i % 2 else MISSING for i, v in enumerate(values)]
        changed = statprobe.StatAndCompareFileSeq(names, (1, 0, 6), MISSING, old)
        assert changed == [(n, v, o) for n, v, o in zip(names, values, old) if v != o], changed
    finally:
        shutil.rmtree(top, ignore_errors=True)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS(kChecks, 1024, "statprobe invariant broken")
