"""Walking the entries of compound info bytes with InfoBytesIter (Python iteration
over the iterator), against a plain Python splitter applying the same rules: entries
end at a semicolon outside brackets and string literals, scope prefixes name the
scope, everything else belongs to the default scope.  Compound values are generated
from random entries as in the tests' property test; entries per second and the ratio."""
import pathlib
import random
import sys
import timeit

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
import common  # noqa: E402,F401  (sets up the paths)

from pysource import deduceiterators, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

LOC = location.CreateFromUrl("file:///bench/a.py")
SCOPE = symrec.Scope(LOC, "C.m")
ATOMS = [b"x", b"name", b"a.b", b"1", b"(p;q)", b"[1;2]", b"{k;v}", b"'s;t'", b'"u;(v"',
         b"f(x;(y;z))", b":cKlass", b":dfunc(a;b)", b":sOther.f "]


def values(seed=1, count=400):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        entries = []
        for _ in range(rng.randint(1, 12)):
            atoms = [rng.choice(ATOMS) for _ in range(rng.randint(1, 4))]
            # A scope prefix only at the start of an entry.
            atoms = [a for i, a in enumerate(atoms) if i == 0 or not a.startswith(b":s")]
            entries.append(b"".join(atoms))
        out.append(b";".join(entries))
    return out


VALUES = values()


def peer_entries(data, scope):
    """The peer: the same splitting and scope-prefix rules in Python."""
    loc, default_name = scope.loc, scope.name
    n = len(data)
    pos = 0
    out = []
    while pos < n:
        name = default_name
        skip = False
        while data.startswith(b":s", pos):
            space = data.find(b" ", pos + 2, data.find(b";", pos + 2) % (n + 1))
            if space < 0 or space + 1 >= n:
                skip = True
                break
            name = data[pos + 2:space].decode()
            pos = space + 1
        start = pos
        depth = 0
        end = -1
        while pos < n and end < 0:
            c = data[pos]
            pos += 1
            if c in b"([{":
                depth += 1
            elif c in b")]}":
                depth -= 1
            elif c in b"'\"":
                close = data.find(bytes((c,)), pos)
                pos = n if close < 0 else close + 1
            elif c == 59 and depth == 0:
                end = pos - 1
        if not skip:
            out.append((loc, name, data[start:end if end >= 0 else n]))
    return out


def ours_entries(data, scope):
    return list(deduceiterators.InfoBytesIter(data, scope, None, None))


def check():
    for v in VALUES:
        assert ours_entries(v, SCOPE) == peer_entries(v, SCOPE), v


def walk(fn):
    n = 0
    for v in VALUES:
        n += len(fn(v, SCOPE))
    return n


def main():
    check()
    entries = walk(ours_entries)
    t_ours = min(timeit.repeat(lambda: walk(ours_entries), number=20, repeat=5)) / 20
    t_peer = min(timeit.repeat(lambda: walk(peer_entries), number=20, repeat=5)) / 20
    print(f"{'deduceiterators: InfoBytesIter entries':40} {entries / t_ours / 1e6:8.2f} M/s"
          f"  vs {'plain Python splitter':28} {entries / t_peer / 1e6:8.2f} M/s"
          f"  ratio {t_peer / t_ours:6.2f}x")


main()
