"""Union and subscript splitting of hint texts by the typing support, against the
interpreter's parser (ast.parse in eval mode) with the same flattening of the result,
over the annotations of the standard library and its stubs; agreement of the two is counted.  With
--callgrind SIDE the script only runs one side over every text (for an instruction
count per text under callgrind)."""
import pathlib
import sys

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


def main():
    texts = [t for t in hintoracle.stdlib_annotations(scannedfolder.kTypeshedStdlib)
             if "#" not in t]
    support, mgr = make_support()
    try:
        if len(sys.argv) > 2 and sys.argv[1] == "--callgrind":
            ours_all(support, texts) if sys.argv[2] == "ours" else (
                peer_all(texts) if sys.argv[2] == "peer" else None)
            print(len(texts))
            return
        ours, peer = ours_all(support, texts), peer_all(texts)
        checked = [(a, b) for a, b in zip(ours, peer) if b not in ("unparsed", "unchecked")]
        agree = sum(a == b for a, b in checked)
        print(f"hint texts: {len(texts)}, checked by the parser {len(checked)}, agree {agree}")
        report(f"split {len(texts)} hint texts", (lambda: ours_all(support, texts), 1),
               (lambda: peer_all(texts), 1), "ast.parse + flattening")
    finally:
        support.destroy()
        mgr.Destroy()


if __name__ == "__main__":
    main()
