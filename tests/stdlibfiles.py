"""The standard library of the interpreter running the tests, as source texts."""
import ast
import pathlib
import sys

ROOT = pathlib.Path(sys.prefix) / "lib" / f"python{sys.version_info[0]}.{sys.version_info[1]}"


def parsable_sources():
    """(path, text) of every module outside site-packages that the interpreter's own
    parser accepts, in path order."""
    for path in sorted(ROOT.rglob("*.py")):
        if "site-packages" in path.parts:
            continue
        try:
            src = path.read_text(encoding="utf-8")
            ast.parse(src)
        except (SyntaxError, UnicodeDecodeError, ValueError):
            continue
        yield path, src
