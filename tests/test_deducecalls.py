"""pysource.deducecalls' call support: its fields and caches, Clear, the unpacked def
infos kept per (info bytes, scope), the hint text of a type read in another scope,
and the builtin method decorator of a def, over records of scanned sources."""
import pytest

from pysource import deducecalls, recencydict, symrec
from zirkbase import location

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "m.py": (
        "import x\n"
        "class C:\n"
        "    @staticmethod\n"
        "    def s(): pass\n"
        "    @classmethod\n"
        "    def c(cls): pass\n"
        "    def plain(self, a: int): pass\n"
        "    @x.staticmethod\n"
        "    def dotted(self): pass\n"
        "    @x.wrap\n"
        "    @staticmethod\n"
        "    def second(): pass\n"
        "    @staticmethod()\n"
        "    def called(): pass\n"
        "def f(a='@'): pass\n"
        "v = 1\n"
    ),
    "n.py": "staticmethod = 1\nclass D:\n    @staticmethod\n    def s(): pass\n",
}


@pytest.fixture
def folder(scanned):
    return scanned(SOURCES)


@pytest.fixture
def support(folder):
    return folder.fEngine._fCallableSupport


def resolve(folder, module, scope, name):
    (single,) = folder.Resolve(module, scope, name)
    return single


def test_fields_are_the_engines(folder, support):
    engine = folder.fEngine
    assert support._fEngine is engine and support._fDetailsStore is engine._fDetailsStore
    assert support._fTypingSupportImpl is engine._fTypingSupportImpl
    assert support._fLocCache is engine._fLocCache
    assert type(support._fUnpackedDefInfoCache) is recencydict.CRecencyDict
    assert support._fUnpackedDefInfoCache._fMaxLength == 10000
    for name in ("_fEngine", "_fOverloadGroupCache"):
        with pytest.raises(AttributeError):
            setattr(support, name, None)


@pytest.mark.parametrize("module, scope, name, expected", [
    ("m.py", "C", ".s", "staticmethod"),
    ("m.py", "C", ".c", "classmethod"),
    ("m.py", "C", ".plain", None),
    ("m.py", "C", ".dotted", None),        # only the bare builtin names
    ("m.py", "C", ".second", "staticmethod"),
    ("m.py", "C", ".called", None),
    ("m.py", "", "f", None),               # an "@" inside the signature is no decorator
    ("m.py", "", "C", None),               # a class
    ("n.py", "D", ".s", None),             # the name is shadowed where the def stands
])
def test_builtin_method_decorator(folder, support, module, scope, name, expected):
    single = resolve(folder, module, scope, name)
    ctx = folder.fEngine.NewContext()
    try:
        assert support.GetBuiltinMethodDecorator(single, ctx) == expected
    finally:
        ctx.Done()


def test_a_def_without_decorators_is_not_unpacked(folder, support):
    single = resolve(folder, "m.py", "C", ".plain")
    support.Clear()
    assert support.GetBuiltinMethodDecorator(single, None) is None
    assert support._fUnpackedDefInfoCache.length() == 0


def test_a_def_that_stands_in_no_scope_has_no_builtin_decorator(folder, support):
    # A stored method record without a name defines the module scope, which has no
    # parent to read the decorator's name in.
    single = symrec.SingleResolvedInfoWithScope(b":m(self) @staticmethod",
                                                symrec.Scope(folder.Loc("m.py"), "C"))
    assert single.GetDefinedScope().Parent() is None
    assert support.GetBuiltinMethodDecorator(single, None) is None


@pytest.mark.parametrize("single, error", [("def", TypeError), (None, AttributeError)])
def test_builtin_method_decorator_refuses_non_singles(support, single, error):
    with pytest.raises(error):
        support.GetBuiltinMethodDecorator(single, None)


def test_unpacked_def_info_is_kept_per_info_bytes_and_scope(folder, support):
    single = resolve(folder, "m.py", "C", ".plain")
    support.Clear()
    first = support.GetUnpackedDefInfo(single)
    assert [a.name for a in first.arg_info_list] == ["self", "a"]
    same = symrec.SingleResolvedInfoWithScope(single.ibytes, single.scope)
    assert support.GetUnpackedDefInfo(same) is first
    elsewhere = symrec.SingleResolvedInfoWithScope(single.ibytes,
                                                   symrec.Scope(folder.Loc("n.py"), "C"))
    other = support.GetUnpackedDefInfo(elsewhere)
    assert other is not first and other.signature == first.signature
    assert support._fUnpackedDefInfoCache.length() == 2


@pytest.mark.parametrize("module, scope, name", [("m.py", "", "C"), ("m.py", "", "v")])
def test_unpacked_def_info_of_other_records_is_none(folder, support, module, scope, name):
    support.Clear()
    assert support.GetUnpackedDefInfo(resolve(folder, module, scope, name)) is None
    assert support._fUnpackedDefInfoCache.length() == 0


@pytest.mark.parametrize("single, error", [(None, AttributeError), ("def", TypeError)])
def test_unpacked_def_info_refuses_non_singles(support, single, error):
    with pytest.raises(error):
        support.GetUnpackedDefInfo(single)


def test_least_recent_def_is_parsed_again(folder, support):
    support.Clear()
    scope = symrec.Scope(folder.Loc("m.py"), "")
    first_single = symrec.SingleResolvedInfoWithScope(b":df0|0|(a)", scope)
    first = support.GetUnpackedDefInfo(first_single)
    for i in range(1, 10000):
        support.GetUnpackedDefInfo(symrec.SingleResolvedInfoWithScope(
            b":df%d|0|(a)" % i, scope))
    assert support.GetUnpackedDefInfo(first_single) is first      # still among the 10000
    for i in range(10000, 20000):
        support.GetUnpackedDefInfo(symrec.SingleResolvedInfoWithScope(
            b":df%d|0|(a)" % i, scope))
    again = support.GetUnpackedDefInfo(first_single)
    assert again is not first and again.signature == first.signature
    assert support._fUnpackedDefInfoCache.length() == 10000


def test_clear_empties_both_caches_and_the_support_goes_on(folder, support):
    single = resolve(folder, "m.py", "C", ".plain")
    before = support.GetUnpackedDefInfo(single)
    caches = (support._fOverloadGroupCache, support._fUnpackedDefInfoCache)
    assert support.Clear() is None
    assert (support._fOverloadGroupCache, support._fUnpackedDefInfoCache) == caches
    assert support._fUnpackedDefInfoCache.length() == 0
    assert support.GetUnpackedDefInfo(single) is not before


LOC = location.CreateFromUrl("file:///w/m.py")
ELSEWHERE = location.CreateFromUrl("file:///w/other.py")
TYPE = symrec.kTypingModuleSymbolDotStr


def instance(loc, cls_name):
    return symrec.Scope(loc, symrec.GetInstanceNameForClass(cls_name))


@pytest.mark.parametrize("type_scope, def_scope, expected", [
    (instance(LOC, "C|0|"), symrec.Scope(LOC, ""), "C"),
    (symrec.Scope(LOC, "C"), symrec.Scope(LOC, ""), TYPE + "Type[C]"),
    (instance(LOC, "M|0|.C|0|"), symrec.Scope(LOC, "M"), ("", "M", "C")),  # M|0| is not M
    (instance(LOC, "M|0|.C|0|"), symrec.Scope(LOC, ""), ("", "M", "C")),
    (symrec.Scope(LOC, "M.C"), symrec.Scope(LOC, "N"), ("", "M", TYPE + "Type[C]")),
    (instance(ELSEWHERE, "C|0|"), symrec.Scope(LOC, ""), ("loc", "", "C")),
    (instance(ELSEWHERE, "M|0|.C|0|"), symrec.Scope(LOC, "M"), ("loc", "M", "C")),
])
def test_type_hint_for_scope(support, type_scope, def_scope, expected):
    got = support._GetTypeHintForScope(type_scope, def_scope)
    if isinstance(expected, tuple):
        where, scope_name, hint = expected
        prefixed = symrec.PrefixWithLocationAndScope(
            hint.encode(), type_scope.loc if where else None, scope_name)
        expected = "(" + prefixed.decode() + ")"
    assert got == expected
    assert deducecalls.CCallableSupport._GetTypeHintForScope(support, type_scope,
                                                             def_scope) == expected


@pytest.mark.parametrize("args", [("C", symrec.Scope(LOC, "")), (symrec.Scope(LOC, "C"), 1),
                                  (None, symrec.Scope(LOC, ""))])
def test_type_hint_for_scope_refuses_non_scopes(support, args):
    with pytest.raises((TypeError, AttributeError)):
        support._GetTypeHintForScope(*args)
