# Stands in for the environment's pysource.analysis.
"""The per-file analysis object: what the caches and scanners follow of it, its file
location, its logical lines and the signals it emits."""
from zirkbase import destroyable


class CPySourceAnalysis(destroyable.CDestroyable):
    """The analysis of one file at `loc`.

    Emits "scope-logicals-modified" with (itself, the set of names of the scopes whose
    logical lines changed; names need not carry scope indices, "*" is the whole file),
    "etherealized" with itself once it stops standing for an editor buffer, and
    "active-edit-lineno-changed" with (itself, the line being edited), and the class
    signal "modified" with itself when its file's text changed (`Modified`).
    """

    kSignals = ("scope-logicals-modified", "etherealized", "active-edit-lineno-changed",
                "modified")

    def __init__(self, loc, logical_cache=None):
        super().__init__(self.kSignals)
        self.fLocation = loc
        self.fEthereal = False
        self.fActiveEditLineno = -1
        if logical_cache is None:
            from pysource import filestmtlinecache
            logical_cache = filestmtlinecache.CFileStmtLineCache(loc)
        self.fLogicalCache = logical_cache
        self.fUpdateCount = 0
        self.fSavedParseErrors = []  # the argument of every SaveParseErrors call
        self._fScopeSpans = None  # (text, spans) of the text last parsed for its scopes

    def ScopeLogicalsModified(self, scope_names):
        """Reports that the logical lines of `scope_names` (a set) changed."""
        self.emit("scope-logicals-modified", self, scope_names)

    def UpdateFromCache(self):
        """True when the logical lines are current.  Lines that replace ones read
        before change every scope of the file."""
        self.fUpdateCount += 1
        before = self.fLogicalCache.fMatchedDiskMTime
        content = getattr(self.fLogicalCache, "_fContent", None)
        ok = self.fLogicalCache.Update()
        if before is not None and (before != self.fLogicalCache.fMatchedDiskMTime
                                   or content != getattr(self.fLogicalCache, "_fContent", None)):
            self.ScopeLogicalsModified({"*"})
        return ok

    def _GetScopeDefForFullName(self, name):
        """The logical line that defines the scope with the full name `name`, or None."""
        from pysource import regionbodycache
        for logical in self.fLogicalCache._fLogicalList:
            if logical.fType in ("class definition", "function definition") and \
                    regionbodycache.GetFullNameForScopeDef(logical) == name:
                return logical
        return None

    def Modified(self):
        """Reports that the file's text changed."""
        self.emit("modified", self)

    def FindScopeContainingLine(self, lineno):
        """The name of the innermost scope whose definition spans the line `lineno`
        (1-based), as the engine's scopes carry it; "" for module level."""
        found = ""
        for first, last, name in self._ScopeSpans():
            if first <= lineno <= last:
                found = name
        return found

    def _ScopeSpans(self):
        """(first line, last line, scope name) of every def and class of the file's
        text, outer ones first; parsed again only when the text changed.  A name
        defined again in the same scope gets the next index."""
        import ast
        try:
            text = self._SourceText()
        except (ValueError, OSError):
            return ()
        if self._fScopeSpans is not None and self._fScopeSpans[0] == text:
            return self._fScopeSpans[1]
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError, TypeError):
            return ()
        spans = []

        # Defs and classes inside if, try, with, match and loop bodies too.
        def visit(node, prefix, seen):
            for child in ast.iter_child_nodes(node):
                if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                    index = seen[child.name] = seen.get(child.name, -1) + 1
                    name = "%s%s|%d|" % (prefix, child.name, index)
                    spans.append((child.lineno, child.end_lineno, name))
                    visit(child, name + ".", {})
                elif isinstance(child, (ast.stmt, ast.excepthandler, ast.match_case)):
                    visit(child, prefix, seen)
        visit(tree, "", {})
        self._fScopeSpans = (text, spans)
        return spans

    def _SourceText(self):
        from zirkbase import location
        with open(location.PathOf(self.fLocation), encoding="utf-8") as f:
            return f.read()

    def SetActiveEditLineno(self, lineno):
        """The editor moved to the line `lineno`."""
        self.fActiveEditLineno = lineno
        self.emit("active-edit-lineno-changed", self, lineno)

    def Etherealize(self):
        self.fEthereal = True
        self.emit("etherealized", self)

    def SaveParseErrors(self, pairs):
        self.fSavedParseErrors.append(pairs)

    def _destroy_impl(self):
        self.fLogicalCache.destroy()
