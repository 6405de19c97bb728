"""Per-edit latency of the change finder on the largest standard-library files: after a
one-line edit (a line retyped inside a function, a comment inserted, a def renamed), the
incremental FindChanges against the whole-list pass over the freshly read edited text
and against ast.parse of that text.  Reading and splicing are not timed."""
import ast
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests"))
from common import parsable_stdlib_sources  # noqa: E402
from scopenames import Buffer, name_all, read  # noqa: E402

ROUNDS = 20


def largest(n=5):
    texts = [t for t in parsable_stdlib_sources() if t.count("\n") >= 1000]
    return sorted(texts, key=lambda t: -t.count("\n"))[:n]


def body_row(rows):
    """A row inside a function body, well down the file."""
    for k in range(len(rows) // 2, len(rows)):
        row = rows[k]
        if row.startswith("        ") and row.strip() and not row.strip().startswith("#") \
                and k > 0 and rows[k - 1].strip() and not rows[k].rstrip().endswith(("\\", ",", "(")):
            return k
    return None


def def_row(rows):
    for k in range(len(rows) // 2, len(rows)):
        if rows[k].lstrip().startswith("def "):
            return k
    return None


def timed_find(buf, first, count, new_rows):
    added, removed = buf.splice(first, count, new_rows)
    t0 = time.perf_counter()
    buf.finder.FindChanges(added, removed)
    return time.perf_counter() - t0


def whole_and_ast(text):
    lines = read(text)
    t0 = time.perf_counter()
    name_all(lines)
    t1 = time.perf_counter()
    ast.parse(text)
    return t1 - t0, time.perf_counter() - t1


def measure(text, kind):
    buf = Buffer(text)
    rows = buf.rows
    incremental, whole, parse = [], [], []
    if kind == "retype in function":
        k = body_row(rows)
        original = rows[k]
        edited = original.rstrip("\n") + "  # x\n" if "#" not in original else original.replace("#", "# x", 1)
        for r in range(ROUNDS):
            incremental.append(timed_find(buf, k, 1, [edited if r % 2 == 0 else original]))
    elif kind == "comment inserted":
        k = body_row(rows)
        for _ in range(ROUNDS):
            incremental.append(timed_find(buf, k, 0, ["        # note\n"]))
            buf.replace(k, 1, [])
    else:
        k = def_row(rows)
        original = rows[k]
        edited = original.replace("def ", "def renamed_", 1)
        for r in range(ROUNDS):
            incremental.append(timed_find(buf, k, 1, [edited if r % 2 == 0 else original]))
    text_after = buf.text
    buf.close()
    for _ in range(5):
        w, a = whole_and_ast(text_after)
        whole.append(w)
        parse.append(a)
    return min(incremental), min(whole), min(parse)


def main():
    texts = largest()
    print(f"{len(texts)} files of {min(t.count(chr(10)) for t in texts)} to "
          f"{max(t.count(chr(10)) for t in texts)} lines")
    for kind in ("retype in function", "comment inserted", "def renamed"):
        totals = [0.0, 0.0, 0.0]
        for text in texts:
            for i, v in enumerate(measure(text, kind)):
                totals[i] += v
        inc, whole, parse = (t / len(texts) for t in totals)
        print(f"{kind:20} incremental {inc * 1e6:9.1f} us   whole-list {whole * 1e6:9.1f} us "
              f"({whole / inc:6.1f}x)   ast.parse {parse * 1e6:9.1f} us ({parse / inc:6.1f}x)")


if __name__ == "__main__":
    main()
