# Stands in for the environment's symbol index.
"""The symbol index of a set of files and its search: one entry (search key, fully
scoped name, name) for each name that a module or class scope of a file defines, as
the scope facts cache holds the scope's record."""
from pysource import suggestbuilder, symrec, symsearch

kModuleKind = symrec.kModuleKind
kClassKind = symrec.kClassKind
# Records read at a time, the cache trimmed after each batch so that its merged
# records stay within their limit.
kReadBatch = 200


def _DefinedNames(engine, rec):
    finder = suggestbuilder.CSingleScopeNameFinder(engine)
    try:
        finder.Find(rec, False, None)
        return sorted(finder.fDefinedNames)
    finally:
        finder.destroy()


def BuildIndex(info_cache, locs):
    """The entries of the module and class scopes of the files `locs`, in file, scope
    and name order."""
    engine = info_cache._fAnaMgr.CreateDeduceEngine()._fTurboEngine
    defined = []
    for loc in locs:
        names = sorted(info_cache.GetAllScopeNames(loc, False, False))
        recs = []
        for i in range(0, len(names), kReadBatch):
            recs.extend(info_cache.GetMultipleScopeRecs(
                loc, [symrec.Scope(loc, n) for n in names[i:i + kReadBatch]], False))
            info_cache.Trim()
        for scope_name, rec in zip(names, recs):
            if rec is not None and rec.scope_kind in (kModuleKind, kClassKind):
                defined.append((loc, scope_name, _DefinedNames(engine, rec)))
    # The entries are made together once the records are read, so that those a search
    # reads one after another lie together in memory, not among the reads' objects.
    return [(symsearch.GetIgnoreCaseKey(name), symrec.FullyScopedName(loc, scope_name, name), name)
            for loc, scope_name, names in defined for name in names]


def Search(index, text):
    """The entries of `index` that the words of `text` match, in index order."""
    fragments = tuple(symsearch.GetIgnoreCaseKey(word) for word in text.split())
    matcher = symsearch.CFragmentMatcher(fragments, 0, 1)
    return list(filter(matcher.Matches, index))
