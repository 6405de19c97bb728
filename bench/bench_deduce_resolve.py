"""Resolution of the names read at the top level of 30 standard-library modules: each
name resolved on its own with the engine's ResolveToResult, cold (the engine's caches
cleared first) and warm, against jedi's Script.infer at the name's first place in the
module (a fresh Script per module when cold, parso's parse cache kept as the engine keeps
its scanned facts; skipped with its reason when jedi is absent or cannot run), and
against a plain Python walk of the same facts that follows imports through the same
factory (bench_deduce_lookup's walk of the module and the builtins, extended).  The
files and what their imports reach are scanned first, untimed; the answers that agree
are counted."""
import ast
import os
import pathlib
import sys
import sysconfig

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
sys.path.insert(1, str(here.parent / "tests"))
from common import best_of, engine_passes  # noqa: E402
from jedipeer import jedi_reason, jedi_times, ours_for_jedi  # noqa: E402

import scannedfolder  # noqa: E402
import stdlibfiles  # noqa: E402
from pysource import symrec  # noqa: E402
from zirkbase import location  # noqa: E402

MODULES = ("abc", "argparse", "ast", "base64", "bisect", "calendar", "colorsys", "contextlib",
           "copy", "csv", "dataclasses", "difflib", "enum", "fnmatch", "fractions", "functools",
           "glob", "gzip", "heapq", "hmac", "keyword", "linecache", "numbers", "operator",
           "pprint", "queue", "random", "shlex", "shutil", "textwrap")
STDLIB = sysconfig.get_paths()["stdlib"]

folder = scannedfolder.StandardLibrary()
engine = folder.fEngine
cache = folder.fCache
loc_cache = folder.fMgr.fLocCache
builtins_loc = loc_cache.GetBuiltinLoc()


def first_reads(src):
    """(name, line, column) of the first place each name is read at the module's top
    level (outside every def, class and lambda), in name order."""
    first = {}
    for node in stdlibfiles.scope_nodes(ast.parse(src)):
        if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
            place = (node.lineno, node.col_offset)
            if node.id not in first or place < first[node.id]:
                first[node.id] = place
    return [(name, *first[name]) for name in sorted(first)]


SOURCES = []  # (path, text, location, [(name, line, column)])
for mod in MODULES:
    path = os.path.join(STDLIB, mod + ".py")
    src = pathlib.Path(path).read_text("utf-8")
    SOURCES.append((path, src, location.CreateFromPath(path), first_reads(src)))
TERMS = [symrec.FullyScopedName(loc, "", name) for _, _, loc, reads in SOURCES
         for name, _, _ in reads]
folder.Scan([path for path, _, _, _ in SOURCES] + [location.PathOf(builtins_loc)])
ours_warm, ours_cold = engine_passes(engine, TERMS)


# -- the plain walk: the module's record, then the builtins'; imports followed through
# the location cache, from-imports as attributes of the module's top level (a
# submodule when the module does not define the name).

_DEFINING = (b":n", b":a", b":p", b":f", b":A", b":d", b":c", b":H", b":P")
_KEPT = (b":c", b":d", b":t")  # records taken as they are stored
kMaxDepth = 16  # import hops, the engine's bound of terms looked for


def entries(loc, ibytes):
    """(location, entry) of the entries of `ibytes` of a record at `loc`: each entry
    without its leading prefixes and logical-line suffix, at the location its prefix
    names (a stub's entries merged into its module's record), else at `loc`."""
    for entry in ibytes.split(b";"):
        items, rest = symrec.PopLeadingPrefixes(entry)
        at = loc
        for item in items or ():
            if item.startswith(symrec.kSpecificUrlPrefix):
                at = location.CreateFromUrl(symrec.DecodeUrl(item[2:]).decode())
        cut = symrec.packedops.FindLogicalIndexSuffixStart(rest)
        yield at, rest if cut < 0 else rest[:cut]


def walk(loc, name, depth=0, builtins=True):
    """{(kind byte, location or None, head of the entry)} for `name` at the top level
    of the module at `loc`."""
    rec = cache.GetScopeRec(symrec.Scope(loc, ""))
    ibytes = (rec.type_equivs or {}).get(name) if rec is not None else None
    found_entries = list(entries(loc, ibytes)) if ibytes is not None else []
    if not any(e.startswith(_DEFINING) for _, e in found_entries):
        if builtins and loc != builtins_loc:
            return walk(builtins_loc, name, depth, False)
        return set()
    found = set()
    for at, entry in found_entries:
        head, kind = entry.split(b" ")[0], entry[:2]
        if kind in _KEPT:
            found.add((entry[1], None if kind == b":t" else at, head))
        elif kind == b":p":
            target = loc_cache.ResolveImportNameToLoc(at, entry[2:].decode())
            if target is not None:
                found.add((symrec.kModuleKind, target, b":M"))
        elif kind == b":f" and depth < kMaxDepth:
            mod, _, attr = entry[2:].decode().partition(" ")
            target = loc_cache.ResolveImportNameToLoc(at, mod)
            if target is None:
                continue
            inner = walk(target, attr, depth + 1, False)
            if not inner:
                sub = loc_cache.ResolveImportNameToLoc(at, mod + ("" if mod.endswith(".")
                                                                  else ".") + attr)
                inner = {(symrec.kModuleKind, sub, b":M")} if sub is not None else set()
            found |= inner
    return found


def peer_walk():
    return [walk(term.loc, term.name) for term in TERMS]


def key(rec):
    """The walk's form of a resolved record."""
    head = rec.ibytes.split(b" ")[0]
    kind = rec.kind
    return (kind, None if kind == symrec.kTypedLiteralKind else rec.loc, head)


# -- jedi's answers, compared by kind and module name.


def jedi_run(scripts):
    out = []
    for script, (_, _, _, reads) in zip(scripts, SOURCES):
        for _, line, col in reads:
            out.append({(n.type, n.module_name) for n in script.infer(line, col)})
    return out



def line(name, t_ours, t_peer, peer_name):
    print(f"{name:40} {t_ours * 1e3:10.2f} ms  vs {peer_name:28} {t_peer * 1e3:10.2f} ms"
          f"  ratio {t_peer / t_ours:6.2f}x")


t_cold, cold = best_of(ours_cold)
t_warm, warm = best_of(ours_warm)
t_walk, walked = best_of(peer_walk)
print(f"{len(SOURCES)} modules, {len(TERMS)} names; "
      f"{sum(bool(r) for r in cold)} resolved to something, "
      f"{sum(set(map(key, a)) == b for a, b in zip(cold, walked))} agree with the walk")
line(f"deduceengine: resolve cold x{len(TERMS)}", t_cold, t_walk, "Python walk of the facts")
line(f"deduceengine: resolve warm x{len(TERMS)}", t_warm, t_walk, "Python walk of the facts")
reason = jedi_reason()
if reason:
    print("deduceengine: resolve against jedi skipped: " + reason)
else:
    t_jcold, t_jwarm, jedi_answers = jedi_times(SOURCES, jedi_run)
    agree = sum({ours_for_jedi(r) for r in a} == b for a, b in zip(cold, jedi_answers))
    print(f"{agree} of {len(TERMS)} answers agree with jedi (kinds and modules)")
    line(f"deduceengine: resolve cold x{len(TERMS)}", t_cold, t_jcold, "jedi Script.infer, cold")
    line(f"deduceengine: resolve warm x{len(TERMS)}", t_warm, t_jwarm, "jedi Script.infer, warm")
