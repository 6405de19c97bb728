"""The symbol-table side of the name-lookup oracle and benchmark (no test framework is
imported here): for each module and function scope of a scanned source file, the
names its record reads and the scope in which the interpreter's own symbol table says
each is bound, and the engine's answer for the same name."""
import ast
import collections
import re
import symtable

from pysource import symrec

_INDEX = re.compile(r"\|[0-9]+\|")
# Names bound only on lines the grammars cannot parse (as the region scanner's oracle
# lists them): file name, scope, name.
KNOWN_MISSING = {("inspect.py", "", "formatargvalues"), ("ann_module.py", "", "pars"),
                 ("request.py", "AbstractDigestAuthHandler.get_algorithm_impls", "KD")}
# A context's end time that no scan reaches.
kNoDeadline = 1e300
# The kinds of table that hold no scope record of their own.
_SKIPPED_TABLES = {"annotation", "type parameters", "type alias", "type variable bound"}


def Unindexed(scope_name):
    """A scope name without its part indexes: "f|0|.g|1|" -> "f.g"."""
    return _INDEX.sub("", scope_name)


def SymbolTables(src, path):
    """(qualified name, table) of the module and every function of `src`, definition
    order within each qualified name; comprehensions, lambdas, annotation and type
    parameter scopes are left out (the scanner gives them no record of their own)."""
    out = []

    def walk(table, prefix):
        for child in table.get_children():
            kind = child.get_type()
            if kind in _SKIPPED_TABLES or child.get_name() in ("lambda", "genexpr", "listcomp",
                                                                "setcomp", "dictcomp"):
                continue
            name = prefix + child.get_name()
            if kind == symtable.SymbolTableType.FUNCTION:
                out.append((name, child))
            walk(child, name + ".")

    top = symtable.symtable(src, str(path), "exec")
    out.append(("", top))
    walk(top, "")
    return out


def _Binds(table, name):
    try:
        sym = table.lookup(name)
    except KeyError:
        return False
    return sym.is_assigned() or sym.is_imported() or sym.is_parameter() or sym.is_namespace()


def ExpectedScope(table, parents, name):
    """Where `name` read in `table` is bound: ("local",), ("free", parent index in
    `parents`), ("module",) or ("builtins",)."""
    try:
        sym = table.lookup(name)
    except KeyError:
        return None
    if sym.is_declared_global() or (sym.is_global() and table.get_type() != "module"):
        return ("module",) if _Binds(parents[0], name) else ("builtins",)
    if sym.is_free():
        for i in range(len(parents) - 2, 0, -1):
            p = parents[i]
            if p is None:
                continue
            if p.get_type() == symtable.SymbolTableType.FUNCTION and name in p.get_identifiers():
                s = p.lookup(name)
                if s.is_local():
                    return ("free", i)
        return None
    if table.get_type() == symtable.SymbolTableType.MODULE:
        return ("module",) if _Binds(table, name) else ("builtins",)
    if sym.is_local():
        return ("local",)
    return ("module",) if _Binds(parents[0], name) else ("builtins",)


def ReadNames(rec):
    """The identifier names the record's facts read (a ":g" entry)."""
    names = []
    for name, ibytes in (rec.type_equivs or {}).items():
        if name.isidentifier() and any(e.startswith(b":g") for e in ibytes.split(b";")):
            names.append(name)
    return sorted(names)


def ScopePairs(folder, loc, tables):
    """(our scope name, table, {table id: our scope name}) for the module and function
    scopes of `tables` (SymbolTables) matched by qualified name and definition order."""
    ours = {}
    for name in folder.fCache.GetAllScopeNames(loc, True):
        ours.setdefault(Unindexed(name), []).append(name)
    for names in ours.values():
        names.sort(key=lambda n: [int(i[1:-1]) for i in _INDEX.findall(n)])
    seen = {}
    by_table = {}
    for qual, table in tables:
        k = seen.get(qual, 0)
        seen[qual] = k + 1
        candidates = ours.get(qual, [])
        if k < len(candidates):
            by_table[table.get_id()] = candidates[k]
    return [(by_table[t.get_id()], t, by_table) for _, t in tables if t.get_id() in by_table]


def Disagreements(folder, loc, src, path, lookup=None):
    """(scope, name, expected, found) for every read name where the engine's lookup and
    the symbol table disagree; `lookup` (fully scoped name -> (loc, scope name) or None)
    is the engine's LookupName by default."""
    e = folder.fEngine
    builtins = folder.fMgr.fLocCache.GetBuiltinLoc()
    # Without a deadline: files are scanned when first needed, whatever the load.
    if lookup is None:
        def lookup(fs):
            # The first entry is where the walk found the name; any further ones are
            # the other star-imported modules that define it.
            found = e.LookupName(fs, e.NewContext(end_time=kNoDeadline))[0][0]
            return None if found is None else (found.loc, found.scope_name)
    if e.GetScopeRec(symrec.Scope(loc, ""), e.NewContext(end_time=kNoDeadline)) is None:
        return [("", None, "no record", None)]
    all_tables = SymbolTables(src, path)
    tables = {qual: table for qual, table in all_tables}
    primary = folder.fMgr.fLocCache.GetPrimaryLocation(loc)
    here = {loc, primary}
    out = []
    for ours_name, table, by_table in ScopePairs(folder, loc, all_tables):
        rec = e.GetScopeRec(symrec.Scope(loc, ours_name))
        if rec is None:
            continue
        parents = _Parents(tables, Unindexed(ours_name))
        for name in ReadNames(rec):
            expected = ExpectedScope(table, parents, name)
            if expected is None:
                continue
            if expected[0] == "local":
                want = ours_name
            elif expected[0] == "free":
                want = by_table.get(parents[expected[1]].get_id())
            else:
                want = ""
            got = lookup(symrec.FullyScopedName(loc, ours_name, name))
            # A file beside a stub is answered from its primary location.
            at_home = got is not None and got[0] in here
            if expected[0] == "builtins":
                agrees = got == (builtins, "")
            else:
                agrees = at_home and got[1] == want
            if not agrees:
                out.append((ours_name, name, expected[0], got))
    return out


def _ScopeNodes(tree):
    """Qualified name of each module and function scope -> its ast node."""
    out = {"": tree}

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                name = prefix + child.name
                if not isinstance(child, ast.ClassDef):
                    out.setdefault(name, child)
                walk(child, name + ".")
            else:
                walk(child, prefix)
    walk(tree, "")
    return out


def _ComprehensionTargets(node):
    """The names comprehensions directly in `node`'s scope bind (the interpreter inlines
    them into the scope; the scanner keeps them apart)."""
    names = set()
    stack = list(ast.iter_child_nodes(node))
    while stack:
        n = stack.pop()
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda)):
            continue
        if isinstance(n, ast.comprehension):
            names.update(t.id for t in ast.walk(n.target) if isinstance(t, ast.Name))
        if isinstance(n, ast.NamedExpr) and isinstance(n.target, ast.Name):
            names.add(n.target.id)
        stack.extend(ast.iter_child_nodes(n))
    return names


def Intended(path, src, found, loc, primary):
    """The disagreements of `found` that are intended differences, by kind:
    "comprehension": a name a comprehension or assignment expression binds, which the
        interpreter counts in the enclosing scope and the scanner does not;
    "dunder": a module attribute neither the module's facts (as the is-defined
        placeholder reads them) nor the builtins stub declares;
    "star import": a name the symbol table finds nowhere in a module with a star import
        (found through it, or bound by a star import of a module without facts);
    "stub": a file beside a stub is answered from the stub, which declares names the
        source binds dynamically and may declare an enclosing function as a class;
    "global": bound only by a `global` declaration in some function;
    "builtin": an interpreter builtin the builtins stub does not declare;
    "undefined": a name bound nowhere (or only through globals()), not found;
    "redefined": a function defined more than once (under version tests), whose
        definitions pair up by order only;
    "known missing": a line the grammars cannot parse (KNOWN_MISSING)."""
    import builtins
    tree = ast.parse(src)
    nodes = _ScopeNodes(tree)
    star = any(isinstance(n, ast.ImportFrom) and any(a.name == "*" for a in n.names)
               for n in ast.walk(tree))
    declared_global = {n for g in ast.walk(tree) if isinstance(g, ast.Global) for n in g.names}
    defined = collections.Counter()
    for qual in _AllFunctionNames(tree):
        defined[qual] += 1
    kinds = {}
    for scope, name, expected, got in found:
        qual = Unindexed(scope)
        node = nodes.get(qual)
        parts = qual.split(".") if qual else []
        if node is not None and name in _ComprehensionTargets(node):
            kind = "comprehension"
        elif name.startswith("__") and name.endswith("__"):
            kind = "dunder"
        elif star and expected == "builtins":
            kind = "star import"
        elif primary is not loc and (expected in ("free", "builtins") or
                                      (got is not None and got[0] is primary)):
            kind = "stub"
        elif name in declared_global:
            kind = "global"
        elif expected == "builtins" and got is None:
            # A builtin the stub does not declare, or a name bound nowhere (the symbol
            # table's answer for any name it finds no binding of).
            kind = "builtin" if hasattr(builtins, name) else "undefined"
        elif any(defined[".".join(parts[:i])] > 1 for i in range(1, len(parts) + 1)):
            kind = "redefined"
        elif (path.name, qual, name) in KNOWN_MISSING:
            kind = "known missing"
        else:
            kind = None
        kinds[(scope, name)] = kind
    return kinds


def _AllFunctionNames(tree):
    out = []

    def walk(node, prefix):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                name = prefix + child.name
                if not isinstance(child, ast.ClassDef):
                    out.append(name)
                walk(child, name + ".")
            else:
                walk(child, prefix)
    walk(tree, "")
    return out


def _Parents(tables, qual):
    """The tables enclosing `qual`'s, outermost (the module) first, itself last."""
    parts = qual.split(".") if qual else []
    return [tables.get(".".join(parts[:i])) for i in range(len(parts) + 1)]


def StdlibDisagreements(folder, shard, shards):
    """The disagreements of the standard library's files of one shard that are not
    intended: (file, scope, name, expected, found)."""
    import stdlibfiles
    from zirkbase import location
    left = []
    memo = folder.fMgr.fLocCache
    for k, (path, src) in enumerate(stdlibfiles.parsable_sources()):
        if k % shards != shard:
            continue
        loc = location.CreateFromPath(str(path))
        found = Disagreements(folder, loc, src, path)
        kinds = Intended(path, src, [f for f in found if f[1] is not None], loc,
                         memo.GetPrimaryLocation(loc))
        left.extend((path.name,) + f for f in found if kinds.get((f[0], f[1])) is None)
    return left
