"""Per method of the classes of seven pure-Python standard-library modules, from the
records scanned for them: the callable details' hinted positional indexes, with the
call support's unpacked def infos cold (cleared first), and the default Self value,
against inspect.signature and its annotations of the imported function.  The files
are scanned and the methods found first, untimed.  Reports the time per method and the
ratio."""
import pathlib
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of  # noqa: E402

from pysource import deduceddetails as dd, symrec  # noqa: E402
from stdlibmethods import MODULES, annotated_positional, imported_methods, scanned_set  # noqa: E402

folder = scanned_set(tempfile.mkdtemp())
store = folder.fEngine._fDetailsStore
support = folder.fEngine._fCallableSupport

found = [m for rel in MODULES for m in imported_methods(rel, folder)]
SELF = symrec.kSelfTypeVarName
cases = []
for cls, name, decorators, func, single in found:
    scope = single.GetDefinedScope()
    cls_single = symrec.CreateSingleResolvedForClass(scope.Parent())
    parent = dd.CClassDetails(scope.Parent(), cls_single, None, store)
    parent._AddSingleFileDetails(dd._CSingleFileTypeVarInfo(single.loc, [], False, None))
    info = dd._CSingleFileTypeVarInfo(single.loc, [SELF], False, parent)
    cases.append((scope, single, parent, info, func))


def ours():
    support.Clear()
    out = []
    for scope, single, parent, info, _ in cases:
        details = dd.CCallableDetails(scope, single, parent, store)
        details._AddSingleFileDetails(info)
        details._SetMethodFlags(dd.kIsMethodFlag)
        details._ComputeHintedArgIndexes([single])
        out.append((details.GetHintedArgIndexes(), details.GetDefaultSelfTypeVarValue()))
    return out


def peer():
    return [annotated_positional(func) for *_, func in cases]


t_ours, answers = best_of(ours, 5)
t_peer, expected = best_of(peer, 5)
agree = sum(a[0] == b for a, b in zip(answers, expected))
n = len(cases)
print(f"{len(MODULES)} modules, {n} methods; {agree} hinted-index answers agree with inspect")
print(f"{'deduceddetails: hints+Self cold x%d' % n:40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'inspect.signature':28} {t_peer / n * 1e6:10.2f} us  ratio {t_peer / t_ours:6.2f}x"
      "  (per method)")
folder.Destroy()
