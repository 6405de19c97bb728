"""Completion lists of `m.` after `import m` for every top-level standard-library module:
ours (a scratch module `import m` per name, scanned; `m` resolved in its top scope with
the engine, then a completion builder built on it) against jedi's
`Script("import m\\nm.").complete(2, len(m) + 1)` (skipped with its reason when jedi is
absent or cannot run), the first call and the fastest repeated one of each: their p50
and p95 and the ratios, and the share of each module's public names (per `symtable`:
assigned, imported or defined at module level, not starting with "_") each side offers.
The standard library is scanned when first needed, as the editor's first completion
would find it; the scratch modules are scanned first, untimed."""
import importlib.util
import os
import pathlib
import shutil
import symtable
import sys
import sysconfig
import tempfile
import time

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of  # noqa: E402
from jedipeer import jedi_first_and_repeated, jedi_reason  # noqa: E402

import scannedfolder  # noqa: E402
from pysource import suggestbuilder, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

STDLIB = sysconfig.get_paths()["stdlib"]
kSkip = {"antigravity", "this", "idlelib", "turtledemo", "tkinter", "turtle"}


def modules():
    """The top-level standard-library modules found here, without importing them."""
    names = []
    for name in sorted(sys.stdlib_module_names):
        if name.startswith("_") or name in kSkip:
            continue
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            continue
        if spec is not None:
            names.append((name, spec.origin if spec.has_location else None))
    return names


def public_names(path):
    """The module's public names by symtable, or None without a parsable source."""
    if path is None or not path.endswith(".py"):
        return None
    try:
        table = symtable.symtable(pathlib.Path(path).read_text("utf-8"), path, "exec")
    except (SyntaxError, UnicodeDecodeError, ValueError):
        return None
    return {s.get_name() for s in table.get_symbols()
            if (s.is_assigned() or s.is_imported() or s.is_namespace())
            and not s.get_name().startswith("_")}


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def ours_once(engine, loc, name):
    ctx = engine.NewContext()
    try:
        resolved = engine.ResolveToResult(symrec.FullyScopedName(loc, "", name), ctx).resolved
        b = suggestbuilder.CSuggestBuilder(engine)
        try:
            b.Build(resolved or (), ctx)
            return b.GetCompletionsDict()
        finally:
            b.destroy()
    finally:
        ctx.Done()


def share(offered, public):
    return len(public & set(offered)) / len(public) if public else None


def mean(values):
    values = [v for v in values if v is not None]
    return sum(values) / len(values) if values else float("nan")


def main():
    mods = modules()
    work = tempfile.mkdtemp(prefix="zk-suggest-")
    try:
        scratch = os.path.join(work, "src")
        scannedfolder.WriteTree(scratch, {f"use_{m}.py": f"import {m}\n" for m, _ in mods})
        os.mkdir(os.path.join(work, "work"))
        folder = scannedfolder.CScannedFolder([scratch], os.path.join(work, "work"),
                                              stdlib_dir=STDLIB, scan=False)
        try:
            folder.Scan([os.path.join(scratch, f"use_{m}.py") for m, _ in mods])
            engine = folder.fEngine
            rows = []
            for name, path in mods:
                loc = location.CreateFromPath(os.path.join(scratch, f"use_{name}.py"))
                t0 = time.perf_counter()
                offered = ours_once(engine, loc, name)
                first = time.perf_counter() - t0
                repeated, offered_again = best_of(lambda: ours_once(engine, loc, name))
                rows.append([name, public_names(path), first, repeated, offered_again])
        finally:
            folder.Destroy()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ours_first = [r[2] for r in rows]
    ours_rep = [r[3] for r in rows]
    print(f"suggestbuilder: {len(rows)} modules, `m.` after `import m`; load {os.getloadavg()[0]:.1f}")
    print(f"  ours first     p50 {percentile(ours_first, 50) * 1e3:8.2f} ms  "
          f"p95 {percentile(ours_first, 95) * 1e3:8.2f} ms")
    print(f"  ours repeated  p50 {percentile(ours_rep, 50) * 1e3:8.2f} ms  "
          f"p95 {percentile(ours_rep, 95) * 1e3:8.2f} ms  (target p95 <= 20 ms)")
    ours_share = mean(share(r[4], r[1]) for r in rows)
    reason = jedi_reason("import os\nos.", 2, 3)
    if reason:
        print(f"  share of public names offered: ours {ours_share:.3f}")
        print("  jedi skipped: " + reason)
        return
    jedi_first, jedi_rep, jedi_shares = [], [], []
    for name, public, *_ in rows:
        first, repeated, answer, _ = jedi_first_and_repeated(
            f"import {name}\n{name}.", 2, len(name) + 1, os.path.join(STDLIB, "_zk_probe.py"))
        jedi_first.append(first)
        jedi_rep.append(repeated)
        jedi_shares.append(share({c.name for c in answer}, public))
    for label, ours, peer in [("first", ours_first, jedi_first), ("repeated", ours_rep, jedi_rep)]:
        for p in (50, 95):
            o, j = percentile(ours, p), percentile(peer, p)
            print(f"  {label:9} p{p}  ours {o * 1e3:8.2f} ms  jedi {j * 1e3:8.2f} ms  "
                  f"ratio {j / o:6.2f}x")
    print(f"  share of public names offered: ours {ours_share:.3f}  jedi {mean(jedi_shares):.3f}")


main()
