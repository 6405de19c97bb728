"""Oracle of hint resolution: every annotated parameter and return of the defs at
module level and directly in the top-level classes of standard-library modules (the
scanned library with the typeshed stubs), each hint text read by the engine in its
def's def-line scope, resolved and with the typing constructs replaced, against
typing.get_type_hints of the imported function; both compared as the sets of class
names they stand for (typinghintsoracle: unions and Optional flattened, None, Any and
type variables by name).  Only the hints the runtime evaluates count: a name imported
for type checkers only leaves its hint out.  The agreement is printed (run with -s or
-rP to see it); the target is 95% of the hints the runtime evaluates.

Every difference is listed below with its cause.  The engine's faults are strict
xfails, one a hint, so that a fix shows; the intended readings are expected
differences.  Keys are (module, qualified name, parameter or "return"); the second and
later defs of one name in a scope (overloads) end in "#" and their index."""
import collections
import functools

import pytest

import typinghintsoracle as oracle
from resolveoracle import kNoDeadline
from stdlibmethods import module_name

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

# The engine's faults, by cause (none at present).
FAULTS = {}


# The intended readings, by cause.
INTENDED = {
    "an unbound type variable reads as its default, else its bound, else its constraints, "
    "else Any: the engine keeps no type-variable member": [
        ("importlib.metadata._meta", "PackageMetadata.get#1", "failobj"),
        ("importlib.metadata._meta", "PackageMetadata.get#1", "return"),
        ("importlib.metadata._meta", "PackageMetadata.get_all#1", "failobj"),
        ("importlib.metadata._meta", "PackageMetadata.get_all#1", "return"),
    ],
    "NoReturn stands for no value: the engine resolves it to nothing": [
        ("importlib.resources.abc", "TraversableResources.resource_path", "return"),
    ],
    "the typing replacement removes a subscripted Callable form, which expands to nothing "
    "(directly or through a type alias)": [
        ("_pyrepl.reader", "Reader.readline", "startup_hook"),
        ("wsgiref.types", "StartResponse.__call__", "return"),
    ],
    "the runtime's class has another name than the one its stub binds (types.TracebackType "
    "is named traceback)": [
        ("asyncio.timeouts", "Timeout.__aexit__", "exc_tb"),
    ],
}


def _causes():
    causes = {}
    for table in (FAULTS, INTENDED):
        for cause, keys in table.items():
            for key in keys:
                assert key not in causes, key
                causes[key] = cause
    return causes


CAUSES = _causes()


@functools.cache
def _compared():
    """(the hints of the present modules by key, what was left out, {absent module: why}),
    once a process: the scanned standard library is the process's."""
    import scannedfolder
    folder = scannedfolder.StandardLibrary()
    present, absent = oracle.present_modules()
    folder.Scan([str(oracle.ROOT / rel) for rel in present])
    hints, left = oracle.compare(folder, present, kNoDeadline)
    return {h.key: h for h in hints}, left, absent


@pytest.fixture
def compared(standard_library):
    return _compared()


def _present(compared, module):
    for rel, why in compared[2].items():
        if module_name(rel) == module:
            pytest.skip(f"{rel}: {why}")


@pytest.mark.parametrize("rel", oracle.MODULES)
def test_hints_agree_but_for_the_listed_differences(compared, rel):
    _present(compared, module_name(rel))
    hints, left, _ = compared
    mine = [h for h in hints.values() if h.fRel == rel]
    unlisted = [(h.key, h.fText, sorted(h.fOurs), sorted(h.fTheirs)) for h in mine
                if h.fOurs != h.fTheirs and h.key not in CAUSES]
    stale = [k for k in CAUSES if k[0] == module_name(rel) and k not in hints]
    agree = sum(h.fOurs == h.fTheirs for h in mine)
    print(f"{rel}: {agree} of {len(mine)} hints agree; "
          f"{sum(len(k) == 3 for k in left if k[0] == module_name(rel))} left to type checkers")
    assert mine
    assert unlisted == []
    assert stale == []


def _params(table, mark):
    return [pytest.param(key, id="/".join(key), marks=mark(cause) if mark else ())
            for cause, keys in table.items() for key in keys]


@pytest.mark.parametrize("key", _params(FAULTS, lambda cause: pytest.mark.xfail(
    strict=True, reason=cause)))
def test_fault(compared, key):
    _present(compared, key[0])
    h = compared[0][key]
    assert h.fOurs == h.fTheirs


@pytest.mark.parametrize("key", _params(INTENDED, None))
def test_intended_difference(compared, key):
    _present(compared, key[0])
    h = compared[0][key]
    assert h.fOurs != h.fTheirs


def test_agreement_figure(compared):
    hints, left, absent = compared
    agree = sum(h.fOurs == h.fTheirs for h in hints.values())
    by_cause = collections.Counter(CAUSES[k] for k, h in hints.items() if h.fOurs != h.fTheirs)
    print(f"hint agreement: {agree} of {len(hints)} hints the runtime evaluates "
          f"({100 * agree / len(hints):.1f}%, target 95%); "
          f"{sum(len(k) == 3 for k in left)} hints only type checkers evaluate; "
          f"{sum(len(k) == 2 for k in left)} defs left out; absent modules {sorted(absent)}")
    for cause, n in by_cause.most_common():
        print(f"  {n:4} {cause}")
    # The hints the enumeration finds: a shrinking count hides hints from the oracle.
    assert len(hints) >= 400
