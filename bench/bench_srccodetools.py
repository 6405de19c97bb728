"""Parameter lists and comma-separated items of every def header of the standard library,
against a pure-Python split of the same text with the tokenize module."""
import io
import pathlib
import sys
import sysconfig
import tokenize

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import report  # noqa: E402

from pysource import srccodetools  # noqa: E402

OPEN, CLOSE = "([{", ")]}"


def def_headers(source):
    """The parenthesised parameter list of each def in `source`, comments blanked out."""
    line_starts = [0]
    for line in source.splitlines(keepends=True):
        line_starts.append(line_starts[-1] + len(line))

    def offset(pos):
        return line_starts[pos[0] - 1] + pos[1]

    headers, state, depth, start, comments = [], None, 0, 0, []
    for tok in tokenize.generate_tokens(io.StringIO(source).readline):
        if state is None:
            if tok.type == tokenize.NAME and tok.string == "def":
                state = "name"
        elif state == "name":
            state = "open" if tok.type == tokenize.NAME else None
        elif state == "open":
            if tok.type == tokenize.OP and tok.string in "[(":
                # A type-parameter list comes first: skip it, then take the parameters.
                state, depth, start, comments = tok.string, 1, offset(tok.start), []
            else:
                state = None
        else:
            if tok.type == tokenize.COMMENT:
                comments.append((offset(tok.start), offset(tok.end)))
            elif tok.type == tokenize.OP and tok.string in OPEN:
                depth += 1
            elif tok.type == tokenize.OP and tok.string in CLOSE:
                depth -= 1
                if depth == 0:
                    if state == "(":
                        text = list(source[start:offset(tok.end)])
                        for a, b in comments:
                            text[a - start:b - start] = " " * (b - a)
                        headers.append("".join(text))
                        state = None
                    else:
                        state = "open"
    return headers


def collect():
    lib = pathlib.Path(sysconfig.get_path("stdlib"))
    headers = []
    for path in sorted(lib.rglob("*.py")):
        if "site-packages" in path.parts or "dist-packages" in path.parts:
            continue
        try:
            headers.extend(def_headers(path.read_text("utf-8")))
        except (SyntaxError, UnicodeDecodeError, tokenize.TokenError):
            continue  # deliberately broken test inputs
    return headers


def peer_items(text):
    """The top-level comma-separated items between the outer brackets, stripped."""
    line_starts = [0]
    for line in text.splitlines(keepends=True):
        line_starts.append(line_starts[-1] + len(line))
    items, depth, item_start = [], 0, 1
    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if tok.type != tokenize.OP:
            continue
        pos = line_starts[tok.start[0] - 1] + tok.start[1]
        if tok.string in OPEN:
            depth += 1
        elif tok.string in CLOSE:
            depth -= 1
            if depth == 0:
                last = text[item_start:pos].strip()
                if last:
                    items.append(last)
                break
        elif tok.string == "," and depth == 1:
            items.append(text[item_start:pos].strip())
            item_start = pos + 1
    return items


def peer_params(text):
    """Each parameter as (prefix, name, annotation, default), from one tokenize pass."""
    params, depth, fields, current = [], 0, None, None

    def finish():
        if fields is not None and (fields["name"] or fields["prefix"]):
            params.append((fields["prefix"], fields["name"].strip(),
                           fields["annotation"].strip() or None,
                           fields["default"].strip() or None))

    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if tok.type in (tokenize.NL, tokenize.NEWLINE, tokenize.ENDMARKER):
            continue
        if tok.type == tokenize.OP and tok.string in OPEN:
            depth += 1
            if depth == 1:
                fields, current = {"prefix": None, "name": "", "annotation": "",
                                   "default": ""}, "name"
                continue
        elif tok.type == tokenize.OP and tok.string in CLOSE:
            depth -= 1
            if depth == 0:
                finish()
                break
        elif depth == 1 and tok.type == tokenize.OP:
            if tok.string == ",":
                finish()
                fields, current = {"prefix": None, "name": "", "annotation": "",
                                   "default": ""}, "name"
                continue
            if tok.string in ("*", "**", "/") and current == "name" and not fields["name"]:
                fields["prefix"] = tok.string
                continue
            if tok.string == ":" and current == "name":
                current = "annotation"
                continue
            if tok.string == "=" and current != "default":
                current = "default"
                continue
        fields[current] += tok.string + " "
    return params


headers = collect()
total = sum(map(len, headers))
print(f"sample: {len(headers)} def headers, {total} characters")

# The two splits agree on the number of parameters of each header.
assert [len(srccodetools.ParseDefArgs(h)) for h in headers] == [
    len(peer_params(h)) for h in headers]
assert [len(srccodetools.GetItemListFromCommaSep(h, 1, len(h) - 1)) for h in headers] == [
    len(peer_items(h)) for h in headers]

parse_def_args = srccodetools.ParseDefArgs
get_items = srccodetools.GetItemListFromCommaSep

report("ParseDefArgs (all headers)", (lambda: [parse_def_args(h) for h in headers], 1),
       (lambda: [peer_params(h) for h in headers], 1), "tokenize parameter split")
report("GetItemListFromCommaSep (all headers)",
       (lambda: [get_items(h, 1, len(h) - 1) for h in headers], 1),
       (lambda: [peer_items(h) for h in headers], 1), "tokenize comma split")
