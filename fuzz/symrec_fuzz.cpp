// Fuzz harness of pysource.symrec's text functions, in an embedded interpreter: scope
// names, the expression-text searches and splits, literals and location URLs, each
// given the input as bytes and as str (decoded with surrogate escapes when the first
// byte is odd, so that text without a UTF-8 form reaches the str forms); NUL bytes
// become blanks, since the searches' debug checks refuse a bound past one.
//
// Invariants: a location URL comes back from its encoding (with the file: scheme the
// decoding adds to a URL without one) and its encoding holds only unescaped bytes and
// escapes; a string literal's encoding holds no ':' or ';' and decodes to the text; a
// one-line str literal's object is the one the interpreter reads from that text (a
// quoted text spanning rows is taken whole, without the interpreter); a scope name
// split at its dots joins back to itself (less a dropped empty last part), and its
// parent and leaf are those of the separate functions; the non-nested split's parts, joined with the separator, give
// the text back (less a dropped empty last part), every found separator stands at its
// position, and a literal's end lies within the text.  A string token the interpreter
// cannot read may raise the debug checks' AssertionError.  A str without a UTF-8 form
// raises UnicodeEncodeError; no other exception, no SystemError.
#include "pyembed.h"

namespace {

constexpr char kChecks[] = R"PY(
import ast
import re
from pysource import symrec

_ENCODED_URL = re.compile(rb"(?:[A-Za-z0-9._/~!+-]|%[0-9a-f]{2})*\Z")
SEPARATORS = (",", ".", ";", ":", "(", "|")


def encodable(s):
    try:
        s.encode()
        return True
    except UnicodeEncodeError:
        return False


def check_url(u):
    enc = symrec.EncodeUrl(u)
    assert type(enc) is bytes and _ENCODED_URL.match(enc), (u, enc)
    b = u.encode() if isinstance(u, str) else u
    if b.startswith(b"file:") and b":" not in b[5:]:
        b = b[5:]
    assert symrec.DecodeUrl(enc) == (b if b":" in b else b"file:" + b), (u, enc)


def check_literal(s):
    enc = symrec.EncodeStringLiteral(s)
    assert b":" not in enc and b";" not in enc, (s, enc)
    # Only ':' and ';' are escaped, the backslash not: a text already holding one of
    # their escapes as written decodes to the character itself.
    if "\\x3a" not in s and "\\x3b" not in s:
        assert symrec.DecodeStringLiteral(enc.decode()) == s, (s, enc)
    else:
        assert symrec.DecodeStringLiteral(enc.decode()).count("\\x3") < s.count("\\x3"), (s, enc)
    try:
        obj = symrec.ObjectForStringLiteral(s)
    except AssertionError:
        # The debug checks' word for a string token the interpreter cannot read.
        try:
            ast.literal_eval(s)
        except Exception:
            return
        raise
    if obj is not None and "\n" not in s and "\r" not in s:
        assert obj == ast.literal_eval(s), (s, obj)


def check_scope_name(s):
    parts = symrec.SplitScopeNames(s)
    joined = ".".join(parts)
    assert joined == s or joined + "." == s, (s, parts)  # an empty last part is dropped
    if all(parts):
        assert symrec.JoinScopeNames(*parts) == joined, (s, parts)
    assert symrec.ParentAndLeafScopeNames(s) == (symrec.ParentScopeName(s),
                                                 symrec.LeafScopeName(s)), s


def check_expression(s, sep):
    parts = symrec.NonNestedSplit(s, sep)
    joined = sep.join(parts)
    assert joined == s or joined + sep == s, (s, sep, parts)
    pos = symrec.NonNestedFind(s, sep)
    assert pos == -1 or s[pos:pos + len(sep)] == sep, (s, sep, pos)
    if len(parts) > 1 or (len(parts) == 1 and parts[0] + sep == s):
        assert pos == len(parts[0]), (s, sep, pos, parts)
    for i in range(min(len(s), 8)):
        end = symrec.FindStringEnd(s, i)
        assert i <= end <= len(s), (s, i, end)


def run(call, s):
    try:
        call()
    except UnicodeEncodeError:
        assert isinstance(s, str) and not encodable(s), s


def check(data):
    if not data:
        return
    sep = SEPARATORS[data[0] % len(SEPARATORS)]
    # A NUL byte stops the searches' bound checks, which then assert on purpose while
    # the interpreter runs with them: the text holds none.
    raw = data[1:].replace(b"\0", b" ")
    text = raw.decode("utf-8", "surrogateescape" if data[0] & 1 else "replace")
    for u in (raw, text):
        run(lambda: check_url(u), u)
    run(lambda: check_literal(text), text)
    run(lambda: check_scope_name(text), text)
    run(lambda: check_expression(text, sep), text)
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS(kChecks, 4096, "symrec text invariant broken")
