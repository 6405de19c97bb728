"""Parsing the standard library one logical line at a time with pysource.llparse and
the 3.8 grammar (the base converter, which makes the raw node tuples), against
ast.parse of the same files.  Lines end where _quickget.Tokenize gives a line feed (or
a comment with its line feed) outside brackets, and are completed the way the parser
driver completes clause headers; the feeding of the tokens is timed alone, and then,
like for like with the peer that starts from text, with the tokenizing and the cutting
into lines counted too."""
import ast
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from common import best_of, parsable_stdlib_sources  # noqa: E402

import config  # noqa: E402
from external.lib2to3.pgen2 import pgen  # noqa: E402
from pysource import _quickget as qg  # noqa: E402
from pysource import llparse  # noqa: E402

NAME, NEWLINE, ENDMARKER, COLON, AT = (qg.kTokenId_NAME, qg.kTokenId_NEWLINE,
                                       qg.kTokenId_ENDMARKER, qg.kTokenId_COLON, qg.kTokenId_AT)
OPEN = {qg.kTokenId_LPAR, qg.kTokenId_LSQB, qg.kTokenId_LBRACE}
CLOSE = {qg.kTokenId_RPAR, qg.kTokenId_RSQB, qg.kTokenId_RBRACE}
SKIPPED = {qg.kTokenId_COMMENT, qg.kTokenId_BACKSLASH}
KEYWORD_TOKENS = {"async": qg.kTokenId_ASYNC, "await": qg.kTokenId_AWAIT}

sources = parsable_stdlib_sources()
total_bytes = sum(len(s.encode()) for s in sources)


def typed(texts):
    return [(qg.GetTokenType(t), t) for t in texts]


def complete(line):
    """A logical line (type, text) as the parser driver feeds it: header keywords get
    their synthetic statement, a header its body, every token its index."""
    n = len(line)
    first_text = line[0][1]
    ahead, behind = [], []
    if first_text == "elif":
        line = [(NAME, "if")] + line[1:]
    elif first_text in ("except", "finally"):
        ahead = typed(["try", ":", "pass", "\n"])
    elif first_text == "else":
        ahead = typed(["if", "0", ":", "pass", "\n"])
    ends_in_colon = line[-1][0] == COLON
    if first_text == "try":
        behind = typed((["pass"] if ends_in_colon else []) + ["\n", "finally", ":", "pass"])
    elif line[0][0] == AT:
        behind = typed(["\n", "def", "function", "(", ")", ":", "pass"])
    elif ends_in_colon:
        behind = typed(["pass"])
    fed = [(t, v, 0) for t, v in ahead]
    fed += [(t, v, i) for i, (t, v) in enumerate(line)]
    fed += [(t, v, n) for t, v in behind]
    return fed + [(NEWLINE, "\n", n), (ENDMARKER, None, n)]


def logical_lines(source):
    types = []
    texts = qg.Tokenize(source, None, types)
    line, depth, after_backslash = [], 0, False
    for text, t in zip(texts, types):
        # A comment token takes the line feed that ends it.
        if t == NEWLINE or (t == qg.kTokenId_COMMENT and text.endswith("\n")):
            if depth == 0 and not after_backslash and line:
                yield complete(line)
                line = []
        elif t not in SKIPPED:
            if t == NAME:
                t = KEYWORD_TOKENS.get(text, t)
            elif t in OPEN:
                depth += 1
            elif t in CLOSE:
                depth = max(depth - 1, 0)
            line.append((t, text))
        after_backslash = t == qg.kTokenId_BACKSLASH
    if line:
        yield complete(line)


lines = [line for s in sources for line in logical_lines(s)]
tokens = sum(len(line) for line in lines)

tok_names = {v: k[len("kTokenId_"):] for k, v in vars(qg).items()
             if k.startswith("kTokenId_") and isinstance(v, int)}
operators = dict(pgen.grammar.opmap, **{"...": qg.kTokenId_ELLIPSIS, "->": qg.kTokenId_RARROW,
                                        ":=": qg.kTokenId_COLONEQUAL})
grammar = llparse.ParserGenerator(
    config.GetZirkFilename("resources/pgen-grammars/Python-Grammar-3.8"),
    tok_number2name=tok_names, op_text2number=operators).make_grammar()
parser = llparse.CreateParser(grammar, llparse.NodeConverter())


def ours():
    setup, addtoken, result = parser.setup, parser.addtoken, parser.result
    start, ParseError = grammar.start, llparse.ParseError
    rejected = 0
    for line in lines:
        setup(start)
        try:
            for t, v, i in line:
                addtoken(t, v, i)
        except ParseError:
            rejected += 1
        result()
    return rejected


def ours_from_text():
    setup, addtoken, result = parser.setup, parser.addtoken, parser.result
    start, ParseError = grammar.start, llparse.ParseError
    for s in sources:
        for line in logical_lines(s):
            setup(start)
            try:
                for t, v, i in line:
                    addtoken(t, v, i)
            except ParseError:
                pass
            result()


def peer():
    for s in sources:
        ast.parse(s)
    return 0


t_peer, _ = best_of(peer)
t_ours, rejected = best_of(ours)
print(f"{len(sources)} files, {total_bytes / 1e6:.1f} MB, {len(lines)} logical lines, "
      f"{tokens} tokens fed; {rejected} rejected (match, case, type parameters and other "
      f"forms after 3.8)")
print(f"{'ast.parse':40} {t_peer:8.3f} s  {total_bytes / t_peer / 1e6:8.1f} MB/s")
print(f"{'llparse, 3.8 grammar, line by line':40} {t_ours:8.3f} s  "
      f"{total_bytes / t_ours / 1e6:8.1f} MB/s  ratio {t_peer / t_ours:6.2f}x")
t_text, _ = best_of(ours_from_text)
print(f"{'  from text: tokens and lines counted':40} {t_text:8.3f} s  "
      f"{total_bytes / t_text / 1e6:8.1f} MB/s  ratio {t_peer / t_text:6.2f}x")
sys.stdout.flush()
