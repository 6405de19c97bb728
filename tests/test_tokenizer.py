"""The token step: token classes and extents, f-string frames, and robustness."""
import pathlib
import random

import pytest

from pysource import _quickget as qg

IDS = {k[len("kTokenId_"):]: v for k, v in vars(qg).items() if k.startswith("kTokenId_")}
NAMES = {v: k for k, v in IDS.items()}


def stream(text, split=False):
    """(id name, token text) of every token, through Tokenize."""
    types = []
    toks = qg.Tokenize(text, None, types, split)
    return [(NAMES[t], s) for t, s in zip(types, toks)]


def extents(data, split=False):
    """(id name, start, end) in bytes of every token, through CStringTokenizer."""
    t = qg.CStringTokenizer(data, split)
    out = []
    while not t.fDone:
        out.append((NAMES[t.fTokenID], t.fStartPos, t.fEndPos))
        t.Next()
    return out


def nested_fstrings(n):
    return "f'{" * n + "x" + "}'" * n


def nested_specs(n):
    return "f'" + "{a:" * n + "}" * n + "'"


def test_token_ids():
    assert (IDS["NAME"], IDS["FSTRING_START"], IDS["BACKSLASH"]) == (1, 61, 203)
    assert len(IDS) == 66 and len(NAMES) == 66
    assert 60 not in NAMES
    assert set(NAMES) == set(range(60)) | {61, 62, 63, 201, 202, 203}


OPERATORS = {
    "!": "EXCLAMATION", "!=": "NOTEQUAL", "%": "PERCENT", "%=": "PERCENTEQUAL",
    "&": "AMPER", "&=": "AMPEREQUAL", "(": "LPAR", ")": "RPAR", "*": "STAR",
    "**": "DOUBLESTAR", "**=": "DOUBLESTAREQUAL", "*=": "STAREQUAL", "+": "PLUS",
    "+=": "PLUSEQUAL", ",": "COMMA", "-": "MINUS", "-=": "MINEQUAL", "->": "RARROW",
    ".": "DOT", "...": "ELLIPSIS", "/": "SLASH", "/=": "SLASHEQUAL", "//": "DOUBLESLASH",
    "//=": "DOUBLESLASHEQUAL", ":": "COLON", ":=": "COLONEQUAL", ";": "SEMI", "<": "LESS",
    "<<": "LEFTSHIFT", "<<=": "LEFTSHIFTEQUAL", "<=": "LESSEQUAL", "<>": "NOTEQUAL",
    "=": "EQUAL", "==": "EQEQUAL", ">": "GREATER", ">=": "GREATEREQUAL",
    ">>": "RIGHTSHIFT", ">>=": "RIGHTSHIFTEQUAL", "@": "AT", "[": "LSQB",
    "\\": "BACKSLASH", "]": "RSQB", "^": "CIRCUMFLEX", "^=": "CIRCUMFLEXEQUAL",
    "`": "BACKQUOTE", "{": "LBRACE", "|": "VBAR", "|=": "VBAREQUAL", "}": "RBRACE",
    "~": "TILDE",
}


@pytest.mark.parametrize("op, name", OPERATORS.items())
def test_operator_is_longest_match(op, name):
    assert stream(f"a{op}b") == [("NAME", "a"), (name, op), ("NAME", "b")]


def test_operator_spellings_count():
    assert len(OPERATORS) == 50 and len(set(OPERATORS.values())) == 49


@pytest.mark.parametrize("text, expected", [
    # comments carry their line end; line ends are tokens, not white space
    ("x = 1  # note\ny", [("NAME", "x"), ("EQUAL", "="), ("NUMBER", "1"),
                          ("COMMENT", "# note\n"), ("NAME", "y")]),
    ("# a\r\nb", [("COMMENT", "# a\r\n"), ("NAME", "b")]),
    ("# a\rb", [("COMMENT", "# a\r"), ("NAME", "b")]),
    ("# end", [("COMMENT", "# end")]),
    ("a\r\nb\rc\n", [("NAME", "a"), ("NEWLINE", "\r\n"), ("NAME", "b"), ("NEWLINE", "\r"),
                    ("NAME", "c"), ("NEWLINE", "\n")]),
    ("\r\r\n\n", [("NEWLINE", "\r"), ("NEWLINE", "\r\n"), ("NEWLINE", "\n")]),
    (" \t\x0b\x0cx \x0c", [("NAME", "x")]),
    ("a \\\nb", [("NAME", "a"), ("BACKSLASH", "\\"), ("NEWLINE", "\n"), ("NAME", "b")]),
    # operators without a spelling of their own
    ("a@=b", [("NAME", "a"), ("AT", "@"), ("EQUAL", "="), ("NAME", "b")]),
    ("..", [("DOT", "."), ("DOT", ".")]),
    ("....", [("ELLIPSIS", "..."), ("DOT", ".")]),
    ("a.b", [("NAME", "a"), ("DOT", "."), ("NAME", "b")]),
    ("$?", [("ERRORTOKEN", "$"), ("ERRORTOKEN", "?")]),
    ("a\x00b", [("NAME", "a"), ("ERRORTOKEN", "\x00"), ("NAME", "b")]),
    # numbers
    (".5", [("NUMBER", ".5")]),
    ("0x_FF 1_000 1e+5j 10L 0xe+1 0o17 0b1_0 1.5E-3", [("NUMBER", n) for n in
     ["0x_FF", "1_000", "1e+5j", "10L", "0xe+1", "0o17", "0b1_0", "1.5E-3"]]),
    ("1__0", [("NUMBER", "1"), ("NAME", "__0")]),
    ("1_", [("NUMBER", "1"), ("NAME", "_")]),
    ("1+2", [("NUMBER", "1"), ("PLUS", "+"), ("NUMBER", "2")]),
    ("x1.real", [("NAME", "x1"), ("DOT", "."), ("NAME", "real")]),
    # string prefixes, any case
    ("rb'x' Ur'x' ru'x' BR\"x\" u'x'", [("STRING", s) for s in
     ["rb'x'", "Ur'x'", "ru'x'", 'BR"x"', "u'x'"]]),
    ("bu'x'", [("NAME", "bu"), ("STRING", "'x'")]),
    ("fb'x'", [("NAME", "fb"), ("STRING", "'x'")]),
    ("rr'x'", [("NAME", "rr"), ("STRING", "'x'")]),
    ("rb", [("NAME", "rb")]),
    ("Rf'x' t'x' TR'x' rT'x'", [("STRING", s) for s in ["Rf'x'", "t'x'", "TR'x'", "rT'x'"]]),
    # string ends
    ("'a\\'b' c", [("STRING", "'a\\'b'"), ("NAME", "c")]),
    ("'a\\\\'b", [("STRING", "'a\\\\'"), ("NAME", "b")]),
    ("'''a'b''c''' d", [("STRING", "'''a'b''c'''"), ("NAME", "d")]),
    ('"""a\\""""', [("STRING", '"""a\\""""')]),
    ("'''''' ''", [("STRING", "''''''"), ("STRING", "''")]),
    ("'a\nb'", [("STRING", "'a\nb'")]),
    # unterminated strings
    ("'abc", [("STRING", "'abc")]),
    ("'", [("STRING", "'")]),
    ("'''abc\n", [("STRING", "'''abc\n")]),
    ("'abc\n", [("ERRORTOKEN", "'abc"), ("NEWLINE", "\n")]),
    ("'abc\r\n", [("ERRORTOKEN", "'abc"), ("NEWLINE", "\r\n")]),
    ("'abc\r", [("ERRORTOKEN", "'abc"), ("NEWLINE", "\r")]),
    ("'\n", [("ERRORTOKEN", "'"), ("NEWLINE", "\n")]),
    ("'abc\\\n", [("STRING", "'abc\\\n")]),
    ("'abc\\\\\n", [("ERRORTOKEN", "'abc\\\\"), ("NEWLINE", "\n")]),
    # the closing search does not stop at line ends; only the range's own end counts
    ("x = 'a\ny = 2\n", [("NAME", "x"), ("EQUAL", "="), ("ERRORTOKEN", "'a\ny = 2"),
                         ("NEWLINE", "\n")]),
    # names
    ("é = 1", [("NAME", "é"), ("EQUAL", "="), ("NUMBER", "1")]),
    ("\U0001d465 日本語", [("NAME", "\U0001d465"), ("NAME", "日本語")]),
    ("x² a٣", [("NAME", "x²"), ("NAME", "a٣")]),
    ("²x", [("ERRORTOKEN", "²"), ("NAME", "x")]),
    ("€x 😀", [("ERRORTOKEN", "€"), ("NAME", "x"), ("ERRORTOKEN", "😀")]),
    # braces at top level are plain tokens; no format spec is ever started there
    ("{a:b}}", [("LBRACE", "{"), ("NAME", "a"), ("COLON", ":"), ("NAME", "b"),
                ("RBRACE", "}"), ("RBRACE", "}")]),
    # unsplit f-strings are one token
    ("x = f'{a}' # c\ny", [("NAME", "x"), ("EQUAL", "="), ("STRING", "f'{a}'"),
                           ("COMMENT", "# c\n"), ("NAME", "y")]),
    ("f'{f'{x}'}' + 1", [("STRING", "f'{f'{x}'}'"), ("PLUS", "+"), ("NUMBER", "1")]),
    ("f'{x:%H}' f''", [("STRING", "f'{x:%H}'"), ("STRING", "f''")]),
    ("f'abc", [("ERRORTOKEN", "f'abc")]),
    ("f'{x:'", [("ERRORTOKEN", "f'{x:'")]),
])
def test_token_stream(text, expected):
    assert stream(text) == expected


S, M, E = "FSTRING_START", "FSTRING_MIDDLE", "FSTRING_END"
LB, RB = ("LBRACE", "{"), ("RBRACE", "}")


@pytest.mark.parametrize("text, expected", [
    ("f'a{b!r:>{w}}c'", [(S, "f'"), (M, "a"), LB, ("NAME", "b"), ("EXCLAMATION", "!"),
                         ("NAME", "r"), ("COLON", ":"), (M, ">"), LB, ("NAME", "w"), RB, RB,
                         (M, "c"), (E, "'")]),
    # ":=", "!=" and colons inside brackets start no format spec
    ("f'{x:=5}'", [(S, "f'"), LB, ("NAME", "x"), ("COLONEQUAL", ":="), ("NUMBER", "5"), RB,
                   (E, "'")]),
    ("f'{a!=b}'", [(S, "f'"), LB, ("NAME", "a"), ("NOTEQUAL", "!="), ("NAME", "b"), RB,
                   (E, "'")]),
    ("f'{a[1:2]}'", [(S, "f'"), LB, ("NAME", "a"), ("LSQB", "["), ("NUMBER", "1"),
                     ("COLON", ":"), ("NUMBER", "2"), ("RSQB", "]"), RB, (E, "'")]),
    ("f'{(lambda:1)}'", [(S, "f'"), LB, ("LPAR", "("), ("NAME", "lambda"), ("COLON", ":"),
                         ("NUMBER", "1"), ("RPAR", ")"), RB, (E, "'")]),
    ("f'{ {1:2}[1] }'", [(S, "f'"), LB, LB, ("NUMBER", "1"), ("COLON", ":"), ("NUMBER", "2"),
                         RB, ("LSQB", "["), ("NUMBER", "1"), ("RSQB", "]"), RB, (E, "'")]),
    # doubled braces are literal text
    ("f'{{x}}'", [(S, "f'"), (M, "{{x}}"), (E, "'")]),
    ("f'{{{x}}}'", [(S, "f'"), (M, "{{"), LB, ("NAME", "x"), RB, (M, "}}"), (E, "'")]),
    ("f'a}b'", [(S, "f'"), (M, "a}b"), (E, "'")]),
    # format specs: colons are literal, nested fields, doubled braces keep the balance
    ("f'{x:%H:%M}'", [(S, "f'"), LB, ("NAME", "x"), ("COLON", ":"), (M, "%H:%M"), RB, (E, "'")]),
    ("f'{x:{a}{b}>}'", [(S, "f'"), LB, ("NAME", "x"), ("COLON", ":"), LB, ("NAME", "a"), RB,
                        LB, ("NAME", "b"), RB, (M, ">"), RB, (E, "'")]),
    ("f'{x:{{}}}'", [(S, "f'"), LB, ("NAME", "x"), ("COLON", ":"), (M, "{{}}"), RB, (E, "'")]),
    ("f'{x:{y:>}}'", [(S, "f'"), LB, ("NAME", "x"), ("COLON", ":"), LB, ("NAME", "y"),
                      ("COLON", ":"), (M, ">"), RB, RB, (E, "'")]),
    ("f'{x:a'b}'", [(S, "f'"), LB, ("NAME", "x"), ("COLON", ":"), (M, "a'b"), RB, (E, "'")]),
    # nested f-strings keep their own quotes, the same quote included
    ("f'{f'{x}'}'", [(S, "f'"), LB, (S, "f'"), LB, ("NAME", "x"), RB, (E, "'"), RB, (E, "'")]),
    ("f\"{'a' + \"b\"}\"", [(S, 'f"'), LB, ("STRING", "'a'"), ("PLUS", "+"), ("STRING", '"b"'),
                            RB, (E, '"')]),
    ("f'''a'b{x}''' y", [(S, "f'''"), (M, "a'b"), LB, ("NAME", "x"), RB, (E, "'''"),
                         ("NAME", "y")]),
    ("f'a\\'b' f'a\\\\'", [(S, "f'"), (M, "a\\'b"), (E, "'"), (S, "f'"), (M, "a\\\\"), (E, "'")]),
    ("Rt'{x}'", [("FSTRING_START", "Rt'"), LB, ("NAME", "x"), RB, (E, "'")]),
    ("f'a\n{x}\n'", [(S, "f'"), (M, "a\n"), LB, ("NAME", "x"), RB, (M, "\n"), (E, "'")]),
    # white space is skipped inside fields only
    ("f' { x } '", [(S, "f'"), (M, " "), LB, ("NAME", "x"), RB, (M, " "), (E, "'")]),
    # unterminated: no closing token
    ("f'abc", [(S, "f'"), (M, "abc")]),
    ("f'{x:ab", [(S, "f'"), LB, ("NAME", "x"), ("COLON", ":"), (M, "ab")]),
])
def test_split_fstring_stream(text, expected):
    assert stream(text, split=True) == expected


@pytest.mark.parametrize("data, expected", [
    (b"$", [("ERRORTOKEN", 0, 1)]),
    ("€".encode(), [("ERRORTOKEN", 0, 3)]),
    ("😀".encode(), [("ERRORTOKEN", 0, 4)]),
    ("\U0001d465".encode(), [("NAME", 0, 4)]),
    (b"\xff", [("ERRORTOKEN", 0, 1)]),
    (b"\xffabc", [("ERRORTOKEN", 0, 3), ("NAME", 3, 4)]),
    (b"\x80a", [("ERRORTOKEN", 0, 2)]),
    (b"\xc3(", [("ERRORTOKEN", 0, 2)]),
    (b"a\xc3", [("NAME", 0, 1), ("ERRORTOKEN", 1, 2)]),
    (b"\xe2\x82", [("ERRORTOKEN", 0, 2)]),
    (b"\xf0\x9d\x91", [("ERRORTOKEN", 0, 3)]),
    (b"ab\xe2\x82\xac", [("NAME", 0, 2), ("ERRORTOKEN", 2, 5)]),
    (b"\xc3\xa9\xc3", [("NAME", 0, 2), ("ERRORTOKEN", 2, 3)]),
    # overlong and surrogate forms are decoded, not rejected
    (b"\xc1\x81", [("NAME", 0, 2)]),
    (b"\xed\xa0\x80", [("ERRORTOKEN", 0, 3)]),
    (b"\xf4\x90\x80\x80 \xf7\xbf\xbf\xbf", [("ERRORTOKEN", 0, 4), ("ERRORTOKEN", 5, 9)]),
    (b"\xf8\x88\x80\x80\x80", [("ERRORTOKEN", 0, 3), ("ERRORTOKEN", 3, 5)]),
    # invalid bytes in strings and comments are not examined
    (b"'\xff' # \xff\nx", [("STRING", 0, 3), ("COMMENT", 4, 8), ("NAME", 8, 9)]),
    # runs of white space shorter and longer than a word, mixed, and up to the end
    (b"a" + b" " * 7 + b"b", [("NAME", 0, 1), ("NAME", 8, 9)]),
    (b" " * 8 + b"a", [("NAME", 8, 9)]),
    (b" " * 17 + b"a  \t\f\v b", [("NAME", 17, 18), ("NAME", 24, 25)]),
    (b"a      \t       b", [("NAME", 0, 1), ("NAME", 15, 16)]),
    (b"x" + b" " * 12, [("NAME", 0, 1)]),
    (b"\t" + b" " * 9 + b"\n", [("NEWLINE", 10, 11)]),
])
def test_byte_extents(data, expected):
    assert extents(data) == expected


@pytest.mark.parametrize("text, complete", [
    ("'abc'", 1), ("'abc", 0), ("'''abc'", 0), ("'abc\\\n", 0), ("'abc\n", 1), ("x", 1),
])
def test_first_token_complete_flag(text, complete):
    assert qg.CStringTokenizer(text)._fTokState["complete"] == complete


@pytest.mark.parametrize("build", [nested_fstrings, nested_specs])
def test_frame_limit(build):
    deepest = build(150)
    assert stream(deepest) == [("STRING", deepest)]
    assert "".join(qg.Tokenize(deepest, None, None, True)) == deepest
    too_deep = build(151)
    # the 151st field's "{" turns the rest into one error token and ends the text
    assert stream(too_deep) == [("ERRORTOKEN", too_deep)]
    toks = qg.Tokenize(too_deep, None, None, True)
    assert "".join(toks) == too_deep[:too_deep.rindex("{")]
    assert qg.GetTokenEndUtf8PtrAndLen(deepest.encode() + b" + y", len(deepest) + 4, 0, 0) == len(deepest)
    assert qg.GetTokenEndUtf8PtrAndLen(too_deep.encode() + b" + y", len(too_deep) + 4, 0, 0) == len(too_deep) + 4


@pytest.mark.parametrize("buf, remaining, start, split, expected", [
    (b"  abc def", 9, 0, 0, 5),
    (b"f'a{b}c' + x", 12, 0, 0, 8),
    (b"f'a{b}c' + x", 12, 0, 1, 2),
    (b"f'abc", 5, 0, 0, 5),
    (b"abc   ", 6, 3, 0, 6),
    (b"abc", 3, 3, 0, 3),
    (bytearray(), 0, 0, 0, 0),
    (b"'abc", 4, 0, 0, 4),
    (b"'abc\n", 5, 0, 0, 4),
    (b"x 'abc\r\n", 8, 1, 0, 6),
    (bytearray(b"ab cd"), 5, 2, 0, 5),
    # nothing at or beyond remaining is read
    (b"<<=", 2, 0, 0, 2),
    (b"1_0", 2, 0, 0, 1),
    (b"\r\n", 1, 0, 0, 1),
    (b"abc'def'", 4, 3, 0, 4),
    (b"f'{x}'", 4, 0, 0, 4),
    # outside the contract: a start past the text scans nothing, a negative one adds in
    (b"abc", 3, 10, 0, 3),
    (b"abc def", 7, -2, 0, 1),
])
def test_get_token_end_utf8(buf, remaining, start, split, expected):
    assert qg.GetTokenEndUtf8PtrAndLen(buf, remaining, start, split) == expected


@pytest.mark.parametrize("buf, start, end, ok, expected", [
    (b"  x", 0, 3, 0, "ERRORTOKEN"),
    (b"  x", 2, 3, 0, "NAME"),
    (b"f'x'", 0, 4, 0, "STRING"),
    (b"f'x'", 0, 4, 1, "FSTRING_START"),
    (b"b'x'", 0, 4, 1, "STRING"),
    (b"abc", 3, 3, 0, "ERRORTOKEN"),
    (b"abc", 5, 3, 0, "ERRORTOKEN"),
    (b"abc", -5, 3, 0, "NAME"),
    (b"", 0, 0, 0, "ERRORTOKEN"),
    (b"# x", 0, 3, 0, "COMMENT"),
    (b"\rx", 0, 2, 0, "NEWLINE"),
    (b"7", 0, 1, 0, "NUMBER"),
    (b"@=", 0, 2, 0, "AT"),
    (b"\\", 0, 1, 0, "BACKSLASH"),
    (b"?", 0, 1, 0, "ERRORTOKEN"),
    # the end cuts what may be looked at
    (b".5", 0, 1, 0, "DOT"),
    (b".5", 0, 2, 0, "NUMBER"),
    (b"<>", 0, 1, 0, "LESS"),
    (b"<>", 0, 2, 0, "NOTEQUAL"),
    (b"rb'", 0, 2, 0, "NAME"),
    (b"'x'", 0, 1, 0, "STRING"),
    (b"\xc3\xa9", 0, 1, 0, "ERRORTOKEN"),
    (b"\xc3\xa9", 0, 2, 0, "NAME"),
])
def test_get_token_type_utf8(buf, start, end, ok, expected):
    assert qg.GetTokenTypeFromUtf8Ptr(buf, start, end, ok) == IDS[expected]


# Robustness.  Whatever the input, the tokens of a text are non-empty, in order, within
# it and separated by skipped white space only; the text behind the last token is
# white space too, unless the frame limit ended the text early.

SKIPPED = " \t\x0b\x0c"


def check_cover(text, starts, lengths, sliced):
    prev = 0
    for start, length in zip(starts, lengths):
        assert length > 0 and start >= prev, (start, prev)
        assert not sliced(prev, start).strip(SKIPPED), (prev, start)
        prev = start + length
    assert prev <= len(text)
    assert not sliced(prev, len(text)).strip(SKIPPED), prev


def check_str(text, split):
    starts = []
    toks = qg.Tokenize(text, starts, None, split)
    assert len(starts) == len(toks)
    for start, tok in zip(starts, toks):
        assert text.startswith(tok, start)
    check_cover(text, starts, map(len, toks), lambda a, b: text[a:b])


def check_bytes(data, split):
    t = qg.CStringTokenizer(data, split)
    spans = []
    while not t.fDone:
        spans.append((t.fStartPos, t.fEndPos))
        t.Next()
    check_cover(data, [s for s, _ in spans], [e - s for s, e in spans],
                lambda a, b: data[a:b].decode("latin-1"))
    try:
        starts = []
        toks = qg.Tokenize(data, starts, None, split)
    except UnicodeDecodeError:
        return spans
    # a token that is the whole text comes back decoded with replacement
    assert starts == [s for s, _ in spans]
    assert toks == [data[s:e].decode("utf-8", "replace") for s, e in spans]
    return spans


STDLIB = sorted(pathlib.Path("/usr/lib/python3.14").rglob("*.py"))


def test_standard_library_sources():
    assert len(STDLIB) > 100
    for path in STDLIB:
        data = path.read_bytes()
        text = data.decode("utf-8", "replace")
        for split in (False, True):
            check_bytes(data, split)
            check_str(text, split)


def random_inputs(seed, count):
    rng = random.Random(seed)
    fragments = [b"f'", b'f"', b"rb'", b"t'", b"'", b'"', b"'''", b'"""', b"{", b"}", b"{{", b"}}",
              b":", b"!", b"=", b"[", b"]", b"(", b")", b"\\", b"\n", b"\r", b"\r\n", b" ",
              b"\t", b"#", b"x", b"0x", b"1", b"e+", b"_", b".", "é".encode(), "€".encode(),
              "😀".encode(), b"\xff", b"\x80", b"\xc3", b"\xf0\x9d"]
    for _ in range(count):
        if rng.random() < 0.2:
            yield bytes(rng.randrange(256) for _ in range(rng.randrange(30)))
        else:
            yield b"".join(rng.choice(fragments) for _ in range(rng.randrange(25)))


def truncated_inputs(seed, count):
    rng = random.Random(seed)
    sources = [p.read_bytes() for p in rng.sample(STDLIB, 20)]
    sources.append("x = f'{é!r:>{w}}€' # ünï\r\n".encode() * 4)
    for _ in range(count):
        data = rng.choice(sources)
        start = rng.randrange(len(data))
        yield data[start:start + rng.randrange(1, 300)]


@pytest.mark.parametrize("make_inputs", [lambda: random_inputs(1, 3000),
                                         lambda: truncated_inputs(2, 1500)],
                         ids=["random", "truncated"])
def test_random_and_truncated_bytes(make_inputs):
    for data in make_inputs():
        n = len(data)
        for split in (False, True):
            spans = check_bytes(data, split)
            if not split:
                unsplit_spans = spans
            check_str(data.decode("utf-8", "replace"), split)
            # the bytes after an end never matter
            for cut in {0, n // 2, n - 1}:
                if 0 <= cut < n:
                    for start in (0, cut // 2):
                        assert (qg.GetTokenEndUtf8PtrAndLen(data, cut, start, split) ==
                                qg.GetTokenEndUtf8PtrAndLen(data[:cut], cut, start, split))
                        assert (qg.GetTokenTypeFromUtf8Ptr(data, start, cut, split) ==
                                qg.GetTokenTypeFromUtf8Ptr(data[:cut], start, cut, split))
        # an unsplit top-level token ends where a fresh scan from the previous end says
        prev = 0
        for start, end in unsplit_spans:
            assert qg.GetTokenEndUtf8PtrAndLen(data, n, prev, False) == end
            prev = end
        assert qg.GetTokenEndUtf8PtrAndLen(data, n, prev, False) == n
