"""The version tests of the standard library, and a plain evaluator of the conditions
the engine's evaluator accepts, written over `ast`: the oracle of the evaluator's
tests and the peer of its benchmark."""
import ast
import operator
import pathlib
import sysconfig
import warnings

_COMPARE = {ast.Lt: operator.lt, ast.LtE: operator.le, ast.Gt: operator.gt,
            ast.GtE: operator.ge, ast.Eq: operator.eq, ast.NotEq: operator.ne,
            ast.In: lambda a, b: a in b, ast.NotIn: lambda a, b: a not in b}
_UNARY = {ast.Not: operator.not_, ast.USub: operator.neg, ast.UAdd: operator.pos}
_CONSTANTS = (int, float, str, bytes, bool, type(None))


class Refused(ValueError):
    """The text holds a construct outside the accepted ones."""


def _is_version_info(node):
    return (isinstance(node, ast.Attribute) and node.attr == "version_info"
            and isinstance(node.value, ast.Name) and node.value.id == "sys")


def check(node):
    """Raises Refused unless every node of the tree is an accepted construct."""
    if _is_version_info(node):
        return
    if isinstance(node, ast.Expression):
        return check(node.body)
    if isinstance(node, ast.Constant):
        if type(node.value) not in _CONSTANTS:
            raise Refused(node)
        return
    if isinstance(node, (ast.Tuple, ast.List)):
        kids = node.elts
    elif isinstance(node, ast.Subscript):
        kids = [node.value, node.slice]
    elif isinstance(node, ast.Slice):
        kids = [k for k in (node.lower, node.upper, node.step) if k is not None]
    elif isinstance(node, ast.UnaryOp) and type(node.op) in _UNARY:
        kids = [node.operand]
    elif isinstance(node, ast.BoolOp):
        kids = node.values
    elif isinstance(node, ast.Compare) and all(type(op) in _COMPARE for op in node.ops):
        kids = [node.left] + node.comparators
    else:
        raise Refused(node)
    for kid in kids:
        check(kid)


def evaluate(node, version):
    """The value of an accepted tree with `sys.version_info` standing for `version`."""
    if _is_version_info(node):
        return version
    if isinstance(node, ast.Expression):
        return evaluate(node.body, version)
    if isinstance(node, ast.Constant):
        return node.value
    if isinstance(node, ast.Tuple):
        return tuple(evaluate(e, version) for e in node.elts)
    if isinstance(node, ast.List):
        return [evaluate(e, version) for e in node.elts]
    if isinstance(node, ast.Subscript):
        return evaluate(node.value, version)[evaluate(node.slice, version)]
    if isinstance(node, ast.Slice):
        bound = lambda n: None if n is None else evaluate(n, version)  # noqa: E731
        return slice(bound(node.lower), bound(node.upper), bound(node.step))
    if isinstance(node, ast.UnaryOp):
        return _UNARY[type(node.op)](evaluate(node.operand, version))
    if isinstance(node, ast.BoolOp):
        value = None
        for kid in node.values:
            value = evaluate(kid, version)
            if bool(value) == isinstance(node.op, ast.Or):
                break
        return value
    left = evaluate(node.left, version)
    result = True
    for op, right_node in zip(node.ops, node.comparators):
        right = evaluate(right_node, version)
        result = _COMPARE[type(op)](left, right)
        if not result:
            break
        left = right
    return result


def answer(condition, version):
    """What the evaluator is to answer for `condition` (the stored bytes, parenthesized):
    (truth, accepted); a text outside the constructs, or one Python refuses to
    evaluate, is (False, False)."""
    try:
        tree = ast.parse(condition.decode("utf-8"), mode="eval")
        check(tree)
        return bool(evaluate(tree, version)), True
    except (SyntaxError, ValueError, TypeError, IndexError, UnicodeDecodeError, RecursionError):
        return False, False


def stdlib_dirs():
    """The standard library of the running interpreter and those of the other
    interpreters the tests run under, where they are installed."""
    from interpreters import PYENV_VERSIONS, pyenv_root
    dirs = [pathlib.Path(sysconfig.get_paths()["stdlib"])]
    root = pyenv_root()
    for version in PYENV_VERSIONS if root else ():
        lib = root / "versions" / version / "lib" / ("python" + version.rsplit(".", 1)[0])
        if lib.is_dir():
            dirs.append(lib)
    return dirs


def _segment(lines, node):
    """The source bytes of `node` (its offsets count UTF-8 bytes)."""
    first, last = node.lineno - 1, node.end_lineno - 1
    if first == last:
        return lines[first][node.col_offset:node.end_col_offset]
    return (lines[first][node.col_offset:] + b"".join(lines[first + 1:last])
            + lines[last][:node.end_col_offset])


def stdlib_version_tests():
    """Every distinct sys.version_info test of an if, elif or conditional expression in
    the standard libraries, as the scanners store it: its text in one pair of
    parentheses.  Modules the running interpreter cannot parse are left out."""
    tests = {}
    paths = (p for d in stdlib_dirs() for p in d.rglob("*.py")
             if "site-packages" not in p.relative_to(d).parts)
    for path in sorted(paths):
        try:
            data = path.read_bytes()
        except OSError:
            continue
        if b"sys.version_info" not in data:
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                tree = ast.parse(data)
        except (SyntaxError, ValueError):
            continue
        lines = data.splitlines(keepends=True)
        for node in ast.walk(tree):
            if isinstance(node, (ast.If, ast.IfExp)):
                segment = _segment(lines, node.test)
                if b"sys.version_info" in segment:
                    tests.setdefault(b"(" + segment + b")")
    return list(tests)
