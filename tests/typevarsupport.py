"""A typing support for the call-inference tests that knows type variables, until the
engine's own typing support does: the names that scanned sources declare with
module-level `X = TypeVar("X", *constraints, bound=...)` calls, and the type
parameters of PEP 695 defs and classes (the engine resolves such a name in a
def-line scope to a type-parameter record that holds its bound, or its constraints
in parentheses).  Put it in a call support with `probe.set_support_member(support,
"_fTypingSupportImpl", double)`, or make a support with it."""
import ast
import re

import _deduceiter_probe as probe

from pysource import deducetyping, symrec


def TypeVarDeclarations(text):
    """(old-style, parameters) of a module's source: name -> (bound text or None,
    constraint texts or None) of each module-level TypeVar call, and the set of the
    names declared as PEP 695 type parameters anywhere in it."""
    declared = {}
    params = set()
    tree = ast.parse(text)
    for node in tree.body:
        if not (isinstance(node, ast.Assign) and len(node.targets) == 1
                and isinstance(node.targets[0], ast.Name) and isinstance(node.value, ast.Call)
                and getattr(node.value.func, "id", getattr(node.value.func, "attr", None))
                == "TypeVar"):
            continue
        call = node.value

        def text_of(arg):
            return arg.value if isinstance(arg, ast.Constant) else ast.unparse(arg)

        constraints = [text_of(a) for a in call.args[1:]] or None
        bound = [text_of(k.value) for k in call.keywords if k.arg == "bound"]
        declared[node.targets[0].id] = (bound[0] if bound else None, constraints)
    for node in ast.walk(tree):
        for param in getattr(node, "type_params", ()):
            params.add(param.name)
    return declared, params


class CTypeVarTyping(probe.TypingSupport):
    """`declarations`: name -> (declaring module's CScope, bound, constraints), as
    TypeVarsOfFolder gives; `params`: the PEP 695 parameter names.  Old-style
    variables are recognised by name wherever a hint names them (so that subscript
    terms read in another module, the builtins' for instance, name them too).
    `asked` counts the GetTypeVarInfo questions."""

    def __init__(self, declarations, params=()):
        self.declarations = declarations
        self.params = set(params)
        self.asked = 0

    def IsTypingPyiDummyVariable(self, resolved_name, compound_ibytes, ctx):
        return False   # the double has no location cache: no placeholders

    def GetTypeOfResolved(self, val_resolved, ctx, typing_type_semantics=True):
        # Without a location cache or an engine: the values' own classes, as the
        # compatibility of plain classes is what the callers test.
        values = [s for s in val_resolved if not s.IsClass()]
        return super().GetTypeOfResolved(values, ctx, False)

    def _PrefixSingleExpr(self, scoped_expr, to_scope, ctx, in_literal=False):
        # The double has no engine to prefix with: a text reads the same anywhere.
        return scoped_expr.name

    def _AddTypeVarNamesFromTypeExpr(self, hint, scope, names, seen, ctx):
        for name in re.findall(r"[A-Za-z_]\w*", hint):
            if (name in self.declarations or name in self.params) and name not in seen:
                seen.add(name)
                names.append(name)

    def GetTypeVarInfo(self, term, resolved, ctx):
        self.asked += 1
        if term.name.startswith("*"):
            return None
        for single in resolved or ():
            if single.ibytes.startswith(symrec.kTypeParameterPrefix):
                text = single.ibytes[symrec.kPrefixLen:].decode() or None
                if text and text.startswith("("):
                    constraints = [t.strip() for t in text[1:-1].split(",")]
                    return deducetyping.CTypeVarInfo(term, single, None, constraints, None, None)
                return deducetyping.CTypeVarInfo(term, single, text, None, None, None)
        if term.name not in self.declarations:
            return None
        scope, bound, constraints = self.declarations[term.name]
        declaration = symrec.SingleResolvedInfoWithScope(
            symrec.kSetPrefix + term.name.encode(), scope)
        return deducetyping.CTypeVarInfo(term, declaration, bound, constraints, None, None)


def TypeVarsOfFolder(folder, sources):
    """A CTypeVarTyping for the `sources` (relative path -> text) scanned in
    `folder` (a scannedfolder.CScannedFolder)."""
    declarations = {}
    params = set()
    for path, text in sources.items():
        if not path.endswith((".py", ".pyi")):
            continue
        declared, names = TypeVarDeclarations(text)
        scope = symrec.Scope(folder.Loc(path), "")
        for name, (bound, constraints) in declared.items():
            declarations[name] = (scope, bound, constraints)
        params |= names
    return CTypeVarTyping(declarations, params)
