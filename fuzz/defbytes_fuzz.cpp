// Fuzz harness of the call support's byte-level rewriting of def records (the
// sanitizer build): a def record specialized with leaf subscripts, and the
// bound-method entry of an unbound def, in an embedded interpreter run with the debug
// checks off, as the launcher runs the engine.
//
// Input: any bytes.  The first byte chooses the subscripts made of fixed terms; the
// second where the rest splits into subscript text (decoded with replacement
// characters) and the info bytes of a def record.
//
// Invariants: the specialized record's info bytes are the bytes before the first
// top-level "(" (or the whole entry without one), the subscripts, and the bytes from
// that "(" on, where subscripts already standing before the "(" are replaced and the
// record itself comes back when they are the ones asked for, or when a "]" there
// closes no "["; asked again for the subscripts it now carries, a specialized record
// comes back itself.  The bound-method entry is the method prefix, the entry's bytes
// after its own prefix up to that "(", the subscripts, and the bytes from the "(" on.
// The only exceptions are the ValueError and TypeError of the record parser.
#include "pyembed.h"

namespace {

constexpr char kChecks[] = R"PY(
from pysource import deducecalls, symrec
from zirkbase import location

support = deducecalls.CCallableSupport.__new__(deducecalls.CCallableSupport)
scope = symrec.Scope(location.CreateFromPath("/fuzz/m.py"), "C|0|")
TERMS = ["", "int", "T", "dict[str, int]", "(x)", "'[('", "\u00dcber", "(:s D)"]
PREFIX, PREFIX_LEN = symrec.kMethodPrefix, symrec.kPrefixLen


def require(ok, *what):
    if not ok:
        raise RuntimeError(what)


def signature_start(ibytes):
    end = symrec.NonNestedFindBytes(ibytes, b"(")
    return len(ibytes) if end < 0 else end


def specialized(single, leaf):
    """The info bytes the record is documented to get (None: the record itself), and
    whether they stand where a second pass reads them back: before a signature, or in
    place of subscripts the entry ended with (appended after an unclosed bracket or
    string, they are not)."""
    ibytes = single.ibytes
    end = start = signature_start(ibytes)
    if end >= 2 and ibytes[end - 1] == ord("]"):
        start = symrec.NonNestedFindBytes(ibytes, b"[", 0, end, True)
        if start < 0 or ibytes[start:end].decode("utf-8", "replace") == leaf:
            return None, False
    placed = end < len(ibytes) or start != end
    return ibytes[:start] + leaf.encode() + ibytes[end:], placed


def check_specialize(single, leaf, well_formed):
    got = support.SpecializeDefSingle(single, leaf)
    if leaf is None:
        require(got is single, single, got)
        return
    expected, placed = specialized(single, leaf)
    if expected is None:
        require(got is single, single, leaf, got)
        return
    require(type(got) is symrec.CSingleResolvedInfo, got)
    require(got.ibytes == expected, single.ibytes, leaf, got.ibytes, expected)
    require((got.scope, got.conditional) == (single.scope, single.conditional), got)
    if well_formed and placed:
        again = support.SpecializeDefSingle(got, leaf)
        require(again is got, got.ibytes, leaf, again.ibytes)


def check_bound(ibytes, leaf):
    got = support._BuildBoundMethodInfoBytes(ibytes, leaf)
    if leaf is None:
        require(got == PREFIX + ibytes[PREFIX_LEN:], ibytes, got)
        return
    end = signature_start(ibytes)
    expected = PREFIX + ibytes[PREFIX_LEN:end] + leaf.encode() + ibytes[end:]
    require(got == expected, ibytes, leaf, got, expected)


def check(data):
    flags = data[0] if data else 0
    rest = data[2:]
    cut = data[1] % (len(rest) + 1) if len(data) > 1 else 0
    text, ibytes = rest[:cut].decode("utf-8", "replace"), rest[cut:]
    terms = [TERMS[(flags >> shift) % len(TERMS)] for shift in range(0, 1 + flags % 3 * 3, 3)]
    leaves = [(None, True), ("[" + ",".join(terms) + "]", True), ("[" + text + "]", False),
              (text, False)]
    for leaf, _ in leaves:
        check_bound(ibytes, leaf)
    try:
        single = symrec.SingleResolvedInfoWithScope(ibytes, scope)
    except (ValueError, TypeError):
        return
    for leaf, plain_terms in leaves:
        # The record's own bytes decide whether the subscripts are read back as written:
        # an unclosed string or bracket before them swallows them.
        well_formed = plain_terms and "'" not in (leaf or "")
        try:
            check_specialize(single, leaf, well_formed)
        except (ValueError, TypeError):
            pass
)PY";

}  // namespace

FUZZEMBED_CHECKS_HARNESS_OPTIMIZED(kChecks, 4096, "def bytes invariant broken")
