"""The special cases through the engine over a scanned fixture: an enumeration member
(Cls.MEMBER), a named tuple's field by attribute (p.field) and by index (p[0]) and an
item of a fixed-length tuple (t[1]), each resolved with ResolveToResult, the engine's
caches cleared before each round, against as many attribute and subscript expressions
on plain classes (a class attribute, an instance attribute, an item of an instance
whose __getitem__ is hinted).  The fixture is scanned first, untimed.  Reports the time
per expression of each side and the ratio special / plain (the target is at most 2)."""
import pathlib
import sys

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, engine_passes  # noqa: E402

import scannedfolder  # noqa: E402
from pysource import symrec  # noqa: E402

COUNT = 50
SOURCE = (
    "import enum\n"
    "from typing import NamedTuple\n"
    + "".join(f"class Color{i}(enum.Enum):\n    RED = 1\n    GREEN = 2\n" for i in range(COUNT))
    + "".join(f"P{i} = NamedTuple('P{i}', [('x', int), ('y', str)])\n"
              f"p{i} = P{i}(1, 'a')\n"
              f"t{i}: tuple[int, str] = (1, 'a')\n" for i in range(COUNT))
    + "".join(f"class Plain{i}:\n    RED = 1\n    x: int = 0\n"
              f"    def __getitem__(self, i) -> str:\n        return ''\n"
              f"plain{i} = Plain{i}()\n" for i in range(COUNT)))

folder = scannedfolder.ScannedForProcess({"m.py": SOURCE}, "zk-bench-specialcases-")
engine = folder.fEngine
loc = folder.Loc("m.py")


def terms(texts):
    return [symrec.FullyScopedName(loc, "", t, False) for t in texts]


SPECIAL = terms([e for i in range(COUNT)
                 for e in (f"Color{i}.RED", f"p{i}.x", f"p{i}[0]", f"t{i}[1]")])
PLAIN = terms([e for i in range(COUNT)
               for e in (f"Plain{i}.RED", f"plain{i}.x", f"plain{i}[0]", f"plain{i}[1]")])

_, special_cold = engine_passes(engine, SPECIAL)
_, plain_cold = engine_passes(engine, PLAIN)
t_special, special = best_of(special_cold, runs=5)
t_plain, plain = best_of(plain_cold, runs=5)
unresolved = sum(not r for r in special) + sum(not r for r in plain)
n = len(SPECIAL)
print(f"deducespecialcases: {n} special-case expressions {t_special / n * 1e6:9.1f} us each "
      f"vs {n} on plain classes {t_plain / n * 1e6:9.1f} us each  ratio "
      f"{t_special / t_plain:5.2f}x (special / plain, caches cleared each round; "
      f"{unresolved} resolved to nothing)")
