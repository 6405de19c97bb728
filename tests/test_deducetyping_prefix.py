"""pysource.deducetyping's rewriting of expression texts for the scope they are read
in: every symbol keeps, read in the target scope, what it meant where it was written.
Texts are written in the class body Holder|0| of b.py; a.py is the other file."""
import pytest

from pysource import symrec

pytestmark = pytest.mark.usefixtures("generous_inference_budget")

SOURCES = {
    "b.py": (
        "import enum\n"
        "import mod\n"
        "from typing import Optional, cast\n"
        "class Item: pass\n"
        "class Color(enum.Enum):\n"
        "    RED = 1\n"
        "    BLUE = 2\n"
        "class Box: pass\n"
        "class Other:\n"
        "    X = 'other'\n"
        "RED = 3\n"
        "class Holder:\n"
        "    RED = 'holder'\n"
        "    def get(self): pass\n"
    ),
    "mod.py": "class Item: pass\nclass Color: pass\n",
    "a.py": (
        "class Item: pass\n"
        "class Other:\n"
        "    X = 1\n"
        "class Target:\n"
        "    RED = 'a'\n"
    ),
}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    root = tmp_path_factory.mktemp("prefix")
    src = scannedfolder.WriteTree(str(root / "src"), SOURCES)
    work = root / "work"
    work.mkdir()
    made = scannedfolder.CScannedFolder([src], str(work))
    from zirkbase import location
    typing_loc = made.fMgr.fLocCache.GetTypingLoc()
    if typing_loc is not None:
        made.Scan([location.PathOf(typing_loc)])
    yield made
    made.Destroy()


def scope(folder, file, name):
    return symrec.Scope(folder.Loc(file), name)


def url(folder, file):
    encoded = symrec.EncodeUrl(folder.Loc(file).fUrl)
    return encoded.decode() if isinstance(encoded, bytes) else encoded


def holder_term(folder, text):
    return scope(folder, "b.py", "Holder|0|").ExprIn(text)


def prefix(folder, text, to_file, to_name, in_literal=False):
    typing = folder.fEngine._fTypingSupportImpl
    ctx = folder.fEngine.NewContext()
    try:
        return typing._PrefixSingleExpr(holder_term(folder, text),
                                        scope(folder, to_file, to_name), ctx, in_literal)
    finally:
        ctx.Done()


# Targets: the same class body, the top level of b.py, and the top level of a.py.
@pytest.mark.parametrize("text, to_file, to_name, expected", [
    # The same scope: every text as written.
    ("Item", "b.py", "Holder|0|", "Item"),
    ("dict[str, Item]", "b.py", "Holder|0|", "dict[str, Item]"),
    # The same file: the scope alone; a base that is not a builtin keeps its subscripts
    # inside the prefix, a builtin base prefixes each subscript.
    ("Item", "b.py", "", "(:sHolder|0| Item)"),
    ("mod.Item", "b.py", "", "(:sHolder|0| mod.Item)"),
    ("Item[int]", "b.py", "", "(:sHolder|0| Item[int])"),
    ("dict[str, Item]", "b.py", "", "dict[str,(:sHolder|0| Item)]"),
    ("'Item'", "b.py", "", "(:sHolder|0| 'Item')"),
    ("(Item)", "b.py", "", "(:sHolder|0| (Item))"),
    # The other file: the location too; builtins stay.
    ("Item", "a.py", "", "(:u{B} :sHolder|0| Item)"),
    ("list[Item]", "a.py", "", "list[(:u{B} :sHolder|0| Item)]"),
    ("int", "a.py", "", "int"),
    # Never prefixed, for any target.
    *[(t, f, n, t) for t in ("None", "None|0|", "True", "False", "...", "", "().Optional", "[]")
      for f, n in (("a.py", ""), ("b.py", ""))],
    # A scope-only prefix is valid in b.py: read in its scope it is its text, in another
    # scope of b.py it stays, in a.py it gains b.py's location.
    ("(:sOther|0| X)", "b.py", "Other|0|", "X"),
    ("(:sOther|0| X)", "b.py", "", "(:sOther|0| X)"),
    ("(:sOther|0| X)", "a.py", "", "(:u{B} :sOther|0| X)"),
    # A prefix naming a.py's scope Other|0|: in that scope its text, in another scope of
    # a.py the scope alone, in b.py as written.
    ("(:u{A} :sOther|0| X)", "a.py", "Other|0|", "X"),
    ("(:u{A} :sOther|0| X)", "a.py", "", "(:sOther|0| X)"),
    ("(:u{A} :sOther|0| X)", "b.py", "", "(:u{A} :sOther|0| X)"),
])
def test_prefix_single_expr(folder, text, to_file, to_name, expected):
    fill = {"A": url(folder, "a.py"), "B": url(folder, "b.py")}
    assert prefix(folder, text.format(**fill), to_file, to_name) == expected.format(**fill)


@pytest.mark.parametrize("text, to_name, expected", [
    # Texts that are no names stay.
    ("'red'", "", "'red'"),
    ("3", "", "3"),
    ("-1", "", "-1"),
    # A member of a class is written in the class body's scope, even in the same scope.
    ("Color.RED", "", "(:u{B} :sColor|0| RED)"),
    ("Color.RED", "Target|0|", "(:u{B} :sColor|0| RED)"),
    # A plain name, and a dotted name whose parent is no class, take the ordinary steps.
    ("RED", "", "(:u{B} :sHolder|0| RED)"),
    ("mod.Color", "", "(:u{B} :sHolder|0| mod.Color)"),
    ("None", "", "None"),
])
def test_prefix_in_literal(folder, text, to_name, expected):
    got = prefix(folder, text, "a.py", to_name, in_literal=True)
    assert got == expected.format(B=url(folder, "b.py"))


def test_literal_member_in_its_own_file(folder):
    # Steps that keep a text in its own scope do not apply to a literal's member.
    assert prefix(folder, "Color.RED", "b.py", "Holder|0|", in_literal=True) == \
        "(:sColor|0| RED)"


@pytest.mark.parametrize("trailer, to_name, from_name, expected", [
    # Equal scopes: the trailer as it came, bracketed or not.
    ("[Item, int]", "Holder|0|", "Holder|0|", "[Item, int]"),
    ("Item", "Holder|0|", "Holder|0|", "Item"),
    # Other scopes: each item rewritten, empty items kept; no brackets, no items.
    ("[Item, int]", "", "Holder|0|", "[(:sHolder|0| Item),int]"),
    ("[a, , b]", "", "Holder|0|", "[(:sHolder|0| a),,(:sHolder|0| b)]"),
    ("Item", "", "Holder|0|", "[]"),
    ("[]", "", "Holder|0|", "[]"),
    # An empty list display, as Callable's parameters, names nothing; a full one is a text.
    ("[[], Item]", "", "Holder|0|", "[[],(:sHolder|0| Item)]"),
    ("[[Item], int]", "", "Holder|0|", "[(:sHolder|0| [Item]),int]"),
    ("['a,b', Item]", "", "Holder|0|", "[(:sHolder|0| 'a,b'),(:sHolder|0| Item)]"),
])
def test_prefix_subscripts(folder, trailer, to_name, from_name, expected):
    typing = folder.fEngine._fTypingSupportImpl
    ctx = folder.fEngine.NewContext()
    try:
        got = typing._PrefixSubscripts(trailer, scope(folder, "b.py", to_name), ctx,
                                       from_scope=scope(folder, "b.py", from_name))
    finally:
        ctx.Done()
    assert got == expected


def test_prefix_subscripts_from_the_whole_expression(folder):
    # Without a from-scope the subscripts are read where the request's expression is.
    typing = folder.fEngine._fTypingSupportImpl
    ctx = folder.fEngine.NewContext()
    try:
        ctx.fWholeExpr = holder_term(folder, "Box[Item]")
        got = typing._PrefixSubscripts("[Item]", scope(folder, "b.py", ""), ctx)
        lit = typing._PrefixSubscripts("[Color.RED, 'x']", scope(folder, "a.py", ""), ctx,
                                       None, True)
    finally:
        ctx.Done()
    assert got == "[(:sHolder|0| Item)]"
    assert lit == "[(:u%s :sColor|0| RED),'x']" % url(folder, "b.py")


def test_sub_expr_list_and_append(folder):
    typing = folder.fEngine._fTypingSupportImpl
    top = scope(folder, "b.py", "")
    terms = [top.ExprIn("int"), top.ExprIn("Item"), top.ExprIn("")]
    box = holder_term(folder, "Box")
    ctx = folder.fEngine.NewContext()
    try:
        listed = typing._PrefixSubExprList(terms, scope(folder, "b.py", "Holder|0|"), ctx)
        appended = typing.AppendSubTermsToExpr(box, terms[:2], ctx)
        empty = typing.AppendSubTermsToExpr(box, [], ctx)
        with pytest.raises(TypeError):
            typing._PrefixSubExprList(["int"], top, ctx)
    finally:
        ctx.Done()
    assert listed == "[int,(:s Item),]"
    assert (appended.name, appended.scope, appended.loc) == ("Box[int,(:s Item)]", box.scope,
                                                             box.loc)
    assert empty.name == "Box[]"
    assert box.name == "Box"


def test_bad_arguments(folder):
    typing = folder.fEngine._fTypingSupportImpl
    top = scope(folder, "b.py", "")
    with pytest.raises(TypeError):
        typing._PrefixSingleExpr("Item", top, None)
    with pytest.raises(AttributeError):
        typing._PrefixSingleExpr(None, top, None)
    with pytest.raises(AttributeError):
        typing._PrefixSingleExpr(holder_term(folder, "Item"), None, None)
    with pytest.raises(AttributeError):
        typing._PrefixSubscripts("[Item]", top, None)   # the whole expression of no ctx


def test_redefinition_runs_through_the_table(folder):
    # _PrefixSubscripts calls _PrefixSingleExpr by its slot: a subclass's method runs.
    from pysource import deducetyping
    if not deducetyping.CTypingGenericSupport.__flags__ & (1 << 10):
        pytest.skip("the typing support takes no subclasses yet")

    class Marking(deducetyping.CTypingGenericSupport):
        def _PrefixSingleExpr(self, scoped_expr, to_scope, ctx, in_literal=False):
            return "<%s>" % scoped_expr.name

    typing = folder.fEngine._fTypingSupportImpl
    marking = Marking(folder.fEngine, folder.fMgr)
    try:
        got = marking._PrefixSubscripts("[a, b]", scope(folder, "b.py", ""), None,
                                        scope(folder, "b.py", "Holder|0|"))
    finally:
        marking.destroy()
    assert got == "[<a>,<b>]"
    assert typing._PrefixSubscripts("[a]", scope(folder, "b.py", ""), None,
                                    scope(folder, "b.py", "Holder|0|")) == "[(:sHolder|0| a)]"


# The oracle: a text written in Holder|0| of b.py, prefixed for a target scope and read
# there, resolves to what it resolves to where it was written.
ORACLE_TEXTS = ["Item", "Color", "mod.Item", "mod.Color", "int", "str", "RED", "Other.X",
                "cast", "().cast", "enum.Enum", "Holder.get", "(:sOther|0| X)"]
ORACLE_TARGETS = [("b.py", ""), ("b.py", "Other|0|"), ("b.py", "Holder|0|"), ("a.py", ""),
                  ("a.py", "Target|0|"), ("mod.py", "")]


def resolve_term(folder, term):
    ctx = folder.fEngine.NewContext()
    try:
        return folder.fEngine.ResolveToResult(term, ctx).resolved or frozenset()
    finally:
        ctx.Done()


@pytest.mark.parametrize("to_file, to_name", ORACLE_TARGETS)
def test_prefixing_keeps_meaning(folder, to_file, to_name):
    target = scope(folder, to_file, to_name)
    wrong = []
    for text in ORACLE_TEXTS:
        written = resolve_term(folder, holder_term(folder, text))
        if not written:
            wrong.append((text, "resolves to nothing where written"))
            continue
        prefixed = prefix(folder, text, to_file, to_name)
        read = resolve_term(folder, target.ExprIn(prefixed))
        if read != written:
            wrong.append((text, prefixed))
    assert wrong == []


@pytest.mark.parametrize("to_file, to_name", ORACLE_TARGETS)
def test_prefixing_keeps_meaning_of_enum_members_in_literal(folder, to_file, to_name):
    target = scope(folder, to_file, to_name)
    written = resolve_term(folder, scope(folder, "b.py", "Color|0|").ExprIn("RED"))
    assert written
    prefixed = prefix(folder, "Color.RED", to_file, to_name, in_literal=True)
    assert resolve_term(folder, target.ExprIn(prefixed)) == written


@pytest.mark.parametrize("text", [
    "[", "]", "x[", "[a, 'b", "'open", "(:", "(:u", "(:s", "(:sX", "(:u :s )", "(:u%zz :sX Y)",
    "():", "()..x", "a|0", "ä[ö]", "(:sHolder|0| ä)", "dict[str, (:s", "Color.", ".RED", "a..b",
])
@pytest.mark.parametrize("in_literal", [False, True])
def test_malformed_texts_give_text_or_a_clear_error(folder, text, in_literal):
    typing = folder.fEngine._fTypingSupportImpl
    ctx = folder.fEngine.NewContext()
    try:
        for to_file in ("a.py", "b.py"):
            target = scope(folder, to_file, "")
            for call in (lambda: typing._PrefixSingleExpr(holder_term(folder, text), target,
                                                          ctx, in_literal),
                         lambda: typing._PrefixSubscripts("[%s]" % text, target, ctx,
                                                          scope(folder, "b.py", "Holder|0|"),
                                                          in_literal)):
                try:
                    assert type(call()) is str
                except (ValueError, SyntaxError) as exc:
                    assert str(exc)
    finally:
        ctx.Done()


def test_nothing_is_kept_per_prefixing(folder):
    import leakcheck
    from pysource import deducetyping
    if not leakcheck.counts_references(deducetyping):
        pytest.skip("reference totals need the debug interpreter")
    typing = folder.fEngine._fTypingSupportImpl
    targets = [scope(folder, "a.py", ""), scope(folder, "b.py", ""),
               scope(folder, "b.py", "Other|0|")]
    texts = ["Item", "dict[str, Item]", "int", "(:sOther|0| X)", "().cast", "(Item)", "[",
             "(:u%s :sOther|0| X)" % url(folder, "a.py")]
    box = holder_term(folder, "Box")

    def workload():
        ctx = folder.fEngine.NewContext()
        for target in targets:
            for text in texts:
                typing._PrefixSingleExpr(holder_term(folder, text), target, ctx)
            typing._PrefixSingleExpr(holder_term(folder, "Color.RED"), target, ctx, True)
            typing._PrefixSubscripts("[Item, , int]", target, ctx, box.scope, True)
            typing._PrefixSubExprList([box, holder_term(folder, "")], target, ctx)
        typing.AppendSubTermsToExpr(box, [targets[0].ExprIn("Item")], ctx)
        ctx.Done()
        folder.fPlanner.fCalls.clear()
    assert leakcheck.reference_growth(workload, 200) < 100
