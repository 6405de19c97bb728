"""The scope-dependent cache under the merged-record workload, over the standard
library: one entry per scope of every module, depending on the scopes of its module
and on the module scopes of what the module imports (found with `ast`); one lookup of
each; then every module edited in turn (its scopes invalidated, its entries stored
again) and the keys depending on it listed.  Against a plain Python cache of
(value, frozenset) per key with a scope-to-keys index, in the same run, with the
traced peak memory of both while their indexes are built."""
import ast
import pathlib
import sys
import tokenize
import tracemalloc

here = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(here))
from common import best_of, scope_names  # noqa: E402

sys.path.insert(0, str(here.parent / "tests"))
from stdlibfiles import imported_modules  # noqa: E402

from pysource import scoperec, symrec  # noqa: E402
from zirkbase import location  # noqa: E402

stdlib = pathlib.Path(tokenize.__file__).parent


def module_name(path):
    parts = list(path.relative_to(stdlib).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def load_modules():
    """{module name: (location, [scope], [imported module name])}."""
    modules = {}
    for path in sorted(stdlib.rglob("*.py")):
        try:
            tree = ast.parse(path.read_bytes())
        except (SyntaxError, ValueError):
            continue
        name = module_name(path)
        loc = location.CreateFromPath(str(path))
        modules[name] = (loc, [symrec.Scope(loc, n) for n in scope_names(tree)],
                         imported_modules(tree, name, path.name == "__init__.py"))
    return {name: (loc, list(dict.fromkeys(scopes)), sorted(i for i in imps if i in modules))
            for name, (loc, scopes, imps) in modules.items()}


modules = load_modules()
# Per module: its location, its entries' keys and their one shared dependency set.
work = []
for name, (loc, scopes, imps) in modules.items():
    deps = frozenset(scopes) | {modules[i][1][0] for i in imps}
    work.append((loc, [(name, s.name) for s in scopes], deps, {s.name for s in scopes}))
kEmpty = frozenset()
n_entries = sum(len(keys) for _, keys, _, _ in work)


class PeerCache:
    """A plain Python cache of (value, frozenset) per key with a scope-to-keys index."""

    def __init__(self):
        self.entries = {}
        self.keys_for_scope = {}
        self.scopes_for_loc = {}

    def AddToCache(self, key, value, scopes_seen):
        deps = frozenset(scopes_seen)
        entry = (value, deps)
        old = self.entries.get(key)
        if old is not None:
            if old == entry:
                return
            self._Unindex(key, old[1])
        self.entries[key] = entry
        for scope in deps:
            keys = self.keys_for_scope.get(scope)
            if keys is None:
                keys = self.keys_for_scope[scope] = set()
                self.scopes_for_loc.setdefault(scope.loc, set()).add(scope)
            keys.add(key)

    def _Unindex(self, key, deps):
        for scope in deps:
            keys = self.keys_for_scope.get(scope)
            if keys is not None:
                keys.discard(key)

    def LookupInCache(self, key):
        return self.entries.get(key, (None, kEmpty))

    def InvalidateScopes(self, loc, scope_names, invalidated_keys, names_normalized):
        for name in scope_names:
            for key in self.keys_for_scope.pop(symrec.NormalizedScope(loc, name), ()):
                entry = self.entries.pop(key, None)
                if entry is not None:
                    self._Unindex(key, entry[1])

    def GetDependentKeys(self, loc, scope_set):
        found = set()
        for scope in self.scopes_for_loc.get(loc, ()):
            found.update(self.keys_for_scope.get(scope, ()))
        return found


def fill(cache):
    for _, keys, deps, _ in work:
        for key in keys:
            cache.AddToCache(key, key, deps)
    return cache


def run(cache):
    fill(cache)
    hits = sum(cache.LookupInCache(key)[0] is not None for _, keys, _, _ in work
               for key in keys)
    listed = 0
    for loc, keys, deps, names in work:
        cache.InvalidateScopes(loc, names, None, True)
        for key in keys:
            cache.AddToCache(key, key, deps)
        listed += len(cache.GetDependentKeys(loc, None))
    return hits, listed


def ours():
    cache = scoperec.CScopeDependantCache("bench", -1, False)
    try:
        return run(cache)
    finally:
        cache.destroy()


def peak_while_filled(make):
    tracemalloc.start()
    try:
        cache = fill(make())
        peak = tracemalloc.get_traced_memory()[1]
        if hasattr(cache, "destroy"):
            cache.destroy()
        return peak
    finally:
        tracemalloc.stop()


t_ours, r_ours = best_of(ours)
t_peer, r_peer = best_of(lambda: run(PeerCache()))
assert r_ours == r_peer, (r_ours, r_peer)
m_ours = peak_while_filled(lambda: scoperec.CScopeDependantCache("bench", -1, False))
m_peer = peak_while_filled(PeerCache)
print(f"{len(work)} modules, {n_entries} entries, {r_ours[1]} dependants listed")
print(f"{'depcache merged-record workload':40} {t_ours * 1e3:10.1f} ms  vs "
      f"{'plain Python cache + index':28} {t_peer * 1e3:10.1f} ms  ratio {t_peer / t_ours:6.2f}x")
print(f"{'depcache peak traced memory':40} {m_ours / 1e6:10.1f} MB  vs "
      f"{'plain Python cache + index':28} {m_peer / 1e6:10.1f} MB  ratio {m_ours / m_peer:6.2f}")
