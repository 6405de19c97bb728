"""Call matching over generated overload sets: 120 functions of 2 to 20 `@overload`
variants each (parameters of builtin types, one to three of them, some with
defaults or keyword-only), and for each function calls whose literal arguments fit
one variant, fit none, or miss an argument.  Ours: the call support's
`FindMatchingCallables` of the function's def records and the call's argument text
(the overload groups cached by a first, untimed pass, as in the editor), in a
context of its own per call.  The peer: a plain Python matcher over the same
variants and the implementation as real functions, each call's real values bound to
every one's cached `inspect.Signature` (`bind`) and checked with `isinstance`
against the annotations, choosing as the call support's loose rules do: the one
variant the call binds to, else the exact matches, else those without annotations
to check (the implementation), else all.
Reports the time per call and the ratio.  With --instructions, callgrind's
instruction counts of one pass of each side instead."""
import inspect
import pathlib
import random
import sys
import tempfile

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, child_instructions, measured, report_instructions  # noqa: E402

import scannedfolder  # noqa: E402
from deducectx_support import c_double  # noqa: E402
from pysource import symrec  # noqa: E402

kFunctions = 120
# Builtin types and a value of each, as the call's text writes it (a tuple by its
# class's call, so the value is the plain tuple class as for the peer's isinstance).
kTypes = {"int": "7", "str": "'s'", "float": "2.5", "bytes": "b'b'", "bool": "True",
          "list": "[1]", "dict": "{1: 2}", "tuple": "tuple()", "complex": "1j"}
# An hour for each inference in place of the editor's half second: under callgrind a
# context's budget runs out and nothing is kept.
c_double("kMaxInferenceTime").value = 3600.0


def generate(seed=68):
    rnd = random.Random(seed)
    lines = ["from typing import overload\n"]
    funcs, calls = [], []
    for f in range(kFunctions):
        name = f"f{f}"
        variants, seen = [], set()
        for _ in range(rnd.randint(2, 20)):
            count = rnd.randint(1, 3)
            params = tuple(rnd.choice(list(kTypes)) for _ in range(count))
            if params in seen:
                continue
            seen.add(params)
            variants.append(params)
        for v, params in enumerate(variants):
            text = ", ".join(f"a{i}: {t}" for i, t in enumerate(params))
            lines.append(f"\n@overload\ndef {name}({text}) -> {params[0]}: ...\n")
        lines.append(f"\ndef {name}(*args, **kwargs):\n    return args[0]\n")
        funcs.append((name, variants))
        chosen = rnd.choice(variants)
        args = [kTypes[t] for t in chosen]
        calls.append((name, "(" + ", ".join(args) + ")"))                    # one fits
        calls.append((name, "(" + ", ".join(args[:-1] + ["None"]) + ")"))    # none fits
        calls.append((name, "(" + ", ".join(["'x'"] * (len(chosen) + 1)) + ")"))  # too many
    return "".join(lines), funcs, calls


text, funcs, calls = generate()
work = tempfile.mkdtemp()
src = scannedfolder.WriteTree(work + "/src", {"gen.py": text})
folder = scannedfolder.CScannedFolder([src], work)
engine = folder.fEngine
support = engine._fCallableSupport
defs = {name: frozenset(s for s in folder.Resolve("gen.py", "", name) if s.IsDef())
        for name, _ in funcs}
loc = folder.Loc("gen.py")
# The whole expression of each call, which the engine sets before it matches: the
# arguments are resolved where the call stands.
prepared = [(defs[name], args, symrec.FullyScopedName(loc, "", name + args))
            for name, args in calls]


def ours():
    out = []
    for resolved, args, whole in prepared:
        ctx = engine.NewContext(end_time=1e300)
        try:
            ctx.SetWholeExpr(whole, False)
            out.append(len(support.FindMatchingCallables(resolved, args, True, ctx)))
        finally:
            ctx.Done()
    return out


# The peer's variants as real functions with annotations, their signatures cached.
namespace = {}
exec(compile("".join(  # noqa: S102 - generated here
    f"def {name}_{v}({', '.join(f'a{i}: {t}' for i, t in enumerate(params))}) -> {params[0]}:"
    " pass\n" for name, variants in funcs for v, params in enumerate(variants))
    + "def implementation(*args, **kwargs): pass\n", "<variants>", "exec"), namespace)
signatures = {name: [inspect.signature(namespace[f"{name}_{v}"]) for v in range(len(variants))]
              + [inspect.signature(namespace["implementation"])] for name, variants in funcs}
values = [(signatures[name], eval("(" + args[1:-1] + ",)") if args != "()" else ())  # noqa: S307
          for name, args in calls]


def match(sigs, args):
    bound = []
    for sig in sigs:
        try:
            bound.append((sig, sig.bind(*args)))
        except TypeError:
            continue
    if len(bound) == 1:
        return bound
    exact, could = [], []
    for sig, b in bound:
        hints = [sig.parameters[k].annotation for k in b.arguments]
        if any(h is inspect.Parameter.empty for h in hints):
            could.append(sig)
        elif all(isinstance(v, h) for v, h in zip(b.arguments.values(), hints)):
            exact.append(sig)
    return exact or could or sigs


def peer():
    return [len(match(sigs, args)) for sigs, args in values]


ours()  # builds and caches the overload groups, untimed
if sys.argv[1:2] == ["--child"]:
    for _ in range(int(sys.argv[3])):
        measured({"ours": ours, "peer": peer}[sys.argv[2]])
    folder.Destroy()
    raise SystemExit(0)

n = len(calls)
if sys.argv[1:2] == ["--instructions"]:
    counts = child_instructions(__file__, ("ours", "peer"), marked=True)
    report_instructions("deducecalls: matching x%d" % n, counts["ours"], counts["peer"],
                        "Signature.bind+isinstance", "call", n)
    folder.Destroy()
    raise SystemExit(0)

t_ours, answers = best_of(ours, 5)
t_peer, expected = best_of(peer, 5)
agree = sum(a == b for a, b in zip(answers, expected))
sizes = [len(v) for _, v in funcs]
print(f"{kFunctions} functions of {min(sizes)} to {max(sizes)} variants, {n} calls; "
      f"{agree} calls choose as many variants as the peer")
print(f"{'deducecalls: matching x%d' % n:40} {t_ours / n * 1e6:10.2f} us  vs "
      f"{'Signature.bind+isinstance':28} {t_peer / n * 1e6:10.2f} us  ratio "
      f"{t_peer / t_ours:6.2f}x  (per call)")
folder.Destroy()
