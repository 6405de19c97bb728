// Fuzz harness of pysource.scanplanner.ImportNamesToQueue, in an embedded interpreter.
// The input is split at zero bytes into the elements, each the import info bytes of one
// file as the database hands them back.
//
// Invariants: the only exception is ValueError or TypeError of the split (no other
// kind, never a SystemError); the answer is a set of non-empty str, each derived from
// an entry of the input: the full import name of an import or from-import entry, a
// package above it, or the package a star import names.
#include "pyembed.h"

namespace {

constexpr char kChecks[] = R"PY(
from pysource import scanplanner, symrec

ops = symrec.packedops


def sources(elements):
    """The full import names of the entries (the split's own rule decides the entries:
    every name must come from one of them)."""
    found = set()
    for element in elements:
        for part in symrec.NonNestedSplit(element, ";"):
            if part and part[:2] in (b":p", b":f"):
                full = ops.UnpackFullImportName(part)
                if full is not None:
                    found.add(full)
    return found


def derived(name, full):
    if full == name or full.startswith(name + "."):
        return True
    # a star import names its package, dots alone included
    return full in (name + ".*", name + "*")


def check(data):
    elements = data.split(b"\0")
    try:
        names = scanplanner.ImportNamesToQueue(elements)
    except (ValueError, TypeError):
        return
    assert type(names) is set, names
    full_names = sources(elements)
    for name in names:
        assert type(name) is str and name, (name, elements)
        assert any(derived(name, full) for full in full_names), (name, full_names)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS(kChecks, 4096, "import-names invariant broken")
