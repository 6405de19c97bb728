// Fuzz harness of pysource.regionbodycache: the scope body cache and the change finder,
// over the edit model of the tests (tests/scopenames.py), run in an embedded
// interpreter.  An input is a text, then a zero byte, then an edit script of 3-byte
// steps (kind, row, count); without a zero byte it is all text.
//
// Invariants, after reading the text and after every edit: every line is named; each
// definition's local name carries an index and is unique in its containing scope; the
// body cache finds each definition again under GetFullNameForScopeDef of it; every body
// keeps list order; and after an edit the names of code lines and definitions equal a
// fresh whole-list naming of the new text.  No exception is allowed: the edit model
// feeds only what the environment would.
#include "pyembed.h"

#ifndef ZK_FUZZ_TESTS_DIR
#error "ZK_FUZZ_TESTS_DIR must name the tests folder with the edit model"
#endif

namespace {


PyObject* gCheck = nullptr;

constexpr char kChecks[] = R"PY(
import scopenames as sn
from pysource import regionbodycache as rb

# Characters the tokenizer or str.splitlines may take for row ends: the edit model
# works on rows ended by a newline alone.
_ROW_ENDS = str.maketrans({c: " " for c in "\r\v\f\x1c\x1d\x1e\x85\u2028\u2029"})

SNIPPETS = ["", "# note\n", "def f(): pass\n", "class C:\n", "    pass\n", "x = 1\n",
            "    def m(self):\n", "        return 1\n", "@deco\n", "if x:\n", "\n"]


def verify(lines):
    local_names = set()
    for line in lines:
        assert isinstance(line.fScopeName, str), line
        if sn.is_def(line):
            local = line.fLocalScopeName
            assert local.endswith("|") and rb.symrec.LeafScopeNameHasIndex(local), local
            key = (line.fScopeName, local)
            assert key not in local_names, key
            local_names.add(key)
    cache = rb.CRegionBodyCache(lines)
    position = {id(l): k for k, l in enumerate(lines)}
    try:
        for line in lines:
            if sn.is_def(line):
                full = rb.GetFullNameForScopeDef(line)
                assert cache.GetScopeDef(full) is line, full
                for comments in (False, True):
                    body = [position[id(l)] for l in cache.GetBodyOfScope(full, comments)]
                    assert body == sorted(body) and all(b > position[id(line)] for b in body)
        module = [position[id(l)] for l in cache.GetBodyOfScope("", True)]
        assert module == sorted(module)
    finally:
        cache.destroy()


def check(data):
    cut = data.find(b"\0")
    text_part, script = (data, b"") if cut < 0 else (data[:cut], data[cut + 1:])
    text = text_part.decode("utf-8", "replace").translate(_ROW_ENDS)
    buf = sn.Buffer(text)
    try:
        verify(buf.lines)
        for k in range(0, len(script) - 2, 3):
            kind, row, count = script[k], script[k + 1], script[k + 2]
            rows = buf.rows
            first = row % (len(rows) + 1)
            taken = min(count % 4, len(rows) - first)
            if kind % 3 == 0:
                new = [SNIPPETS[count % len(SNIPPETS)]]
            elif kind % 3 == 1:
                new = ["    " * (count % 3) + r.lstrip(" ") for r in rows[first:first + taken]]
            else:
                new = []
            buf.replace(first, taken, [r for r in new if r])
            verify(buf.lines)
            assert sn.code_names(buf.lines) == sn.code_names(sn.fresh(buf.text)), k
    finally:
        buf.close()
)PY";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzembed::StartInterpreter();
  fuzzembed::PrependPath(ZK_FUZZ_TESTS_DIR);
  PyObject* globals = fuzzembed::RunChecks(kChecks);
  gCheck = fuzzembed::Global(globals, "check");  // kept by globals, which is kept
  fuzzembed::SettleHeap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return -1;
  fuzzembed::CheckInput(gCheck, data, size, "regionbodycache invariant broken");
  return 0;
}
