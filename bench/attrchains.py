"""The attribute chains on a name read in a module, each in its innermost scope: what the
attribute benchmarks resolve, over the same 20 standard library modules."""
import ast
import sysconfig

MODULES = ("argparse", "ast", "base64", "calendar", "contextlib", "copy", "csv", "dataclasses",
           "difflib", "fnmatch", "functools", "glob", "gzip", "heapq", "pprint", "queue",
           "random", "shlex", "shutil", "textwrap")
STDLIB = sysconfig.get_paths()["stdlib"]


def dotted(node):
    """The text of an attribute chain on a name, or None for any other expression."""
    parts = []
    while isinstance(node, ast.Attribute):
        parts.append(node.attr)
        node = node.value
    if not isinstance(node, ast.Name) or not parts:
        return None
    return ".".join([node.id] + parts[::-1])


def chains(tree):
    """(scope name, text, line, column of the last name) of every outermost attribute
    chain read in the module, in the scope of its innermost def or class.  A scope's
    name is its parent's, a dot, its own name and its index among the definitions of
    that name in the parent."""
    found = []

    def walk(node, scope, seen):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
                for part in child.decorator_list + getattr(child, "bases", []):
                    walk_expr(part, scope, seen)
                index = seen.get(child.name, 0)
                seen[child.name] = index + 1
                name = "%s%s|%d|" % (scope + "." if scope else "", child.name, index)
                walk(child, name, {})
            elif isinstance(child, ast.Attribute) and isinstance(child.ctx, ast.Load):
                text = dotted(child)
                if text is not None:
                    found.append((scope, text, child.end_lineno, child.end_col_offset - 1))
                else:
                    walk(child, scope, seen)
            elif isinstance(child, ast.expr):
                walk_expr(child, scope, seen)
            else:
                walk(child, scope, seen)

    def walk_expr(node, scope, seen):
        if isinstance(node, ast.Attribute) and isinstance(node.ctx, ast.Load) and dotted(node):
            found.append((scope, dotted(node), node.end_lineno, node.end_col_offset - 1))
            return
        if isinstance(node, ast.Lambda):
            return
        walk(node, scope, seen)

    walk(tree, "", {})
    return found
