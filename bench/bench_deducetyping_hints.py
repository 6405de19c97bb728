"""Union and subscript splitting of hint texts by the typing support, against the
interpreter's parser (ast.parse in eval mode) with the same flattening of the result,
over the annotations of the standard library and its stubs; agreement of the two is counted.  Under callgrind
(when valgrind is installed) a sample of the texts gives an instruction count per
text for each side: the script runs itself with --callgrind SIDE FILE, which runs
only that side ("ours", "peer" or "none" for the baseline) over the texts in FILE."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests"))
from common import report  # noqa: E402

import hintoracle  # noqa: E402
import scannedfolder  # noqa: E402
from pysource import deduceengine, deducetyping, manager  # noqa: E402


def make_support():
    mgr = manager.CreateAnalysisMgr(manager.CAnalysisFactory(stdlib_dir=None))
    return deducetyping.CTypingGenericSupport(deduceengine.CDeduceEngine(), mgr), mgr


def ours_all(support, texts):
    split = support.SplitPossibleVbarUnion
    hint = support.SplitHintNameFromPossibleSubscripts
    out = []
    for t in texts:
        parts = split(t)
        out.append(parts if parts is not None else hint(t))
    return out


def peer_all(texts):
    out = []
    for t in texts:
        parts = hintoracle.union_operands(t)
        out.append(parts if parts is not None else hintoracle.hint_name_and_items(t))
    return out


SIDES = {"ours": ours_all, "peer": lambda support, texts: peer_all(texts),
         "none": lambda support, texts: None}


def callgrind_counts(texts):
    """Instructions per text of each side under callgrind, less the baseline's."""
    with tempfile.TemporaryDirectory() as tmp:
        sample = os.path.join(tmp, "texts.json")
        with open(sample, "w", encoding="utf-8") as f:
            json.dump(texts, f)
        counts = {}
        for side in SIDES:
            run = subprocess.run(
                ["valgrind", "--tool=callgrind", f"--callgrind-out-file={tmp}/out.%p",
                 sys.executable, __file__, "--callgrind", side, sample],
                capture_output=True, text=True, check=True)
            counts[side] = int(re.search(r"Collected : (\d+)", run.stderr).group(1))
    return {side: (counts[side] - counts["none"]) / len(texts) for side in ("ours", "peer")}


def main():
    if len(sys.argv) > 3 and sys.argv[1] == "--callgrind":
        with open(sys.argv[3], encoding="utf-8") as f:
            texts = json.load(f)
        support, mgr = make_support()
        SIDES[sys.argv[2]](support, texts)
        support.destroy()
        mgr.Destroy()
        return
    texts = [t for t in hintoracle.stdlib_annotations(scannedfolder.kTypeshedStdlib)
             if "#" not in t]
    support, mgr = make_support()
    try:
        ours, peer = ours_all(support, texts), peer_all(texts)
        checked = [(a, b) for a, b in zip(ours, peer) if b not in ("unparsed", "unchecked")]
        agree = sum(a == b for a, b in checked)
        print(f"hint texts: {len(texts)}, checked by the parser {len(checked)}, agree {agree}")
        for t, a, b in [(t, a, b) for t, a, b in zip(texts, ours, peer)
                        if b not in ("unparsed", "unchecked") and a != b][:3]:
            print(f"  differs: {t!r}: {a!r} vs {b!r}")
        report(f"split {len(texts)} hint texts", (lambda: ours_all(support, texts), 1),
               (lambda: peer_all(texts), 1), "ast.parse + flattening")
    finally:
        support.destroy()
        mgr.Destroy()
    if shutil.which("valgrind"):
        per_text = callgrind_counts(texts[::30])
        print(f"instructions per text under callgrind: ours {per_text['ours']:.0f}, "
              f"ast.parse + flattening {per_text['peer']:.0f}, "
              f"ratio {per_text['peer'] / per_text['ours']:.2f}x")


if __name__ == "__main__":
    main()
