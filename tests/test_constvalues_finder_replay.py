"""The value finder over scanned sources: the replay of a name's facts in source order,
stub precedence, the literals-only rule, the memo and a star import filtered by a
computed __all__."""
import pytest

from pysource import constvalues, symrec

MODULES = {
    "aug_int.py": "x = 1\nx += 2\n",
    "aug_str.py": "x = 'a'\nx += 'b'\n",
    "aug_list.py": "x = [1]\nx += [2]\n",
    "aug_set.py": "x = {1}\nx |= {2}\n",
    "aug_mul.py": "x = 2\nx *= 3\n",
    "aug_mixed.py": "x = 1\nx += 'b'\n",
    "aug_twice.py": "x = 1\nx += 1\nx += 1\n",
    "aug_alone.py": "x += 1\n",
    "append.py": "x = [1]\nx.append(2)\nx.extend([3])\n",
    "shared.py": "z = [1]\nx = z\nx.append(2)\n",
    "nested_call.py": "x = [1]\nx.a.append(2)\n",
    "item_call.py": "x = [1]\nx[0].append(2)\n",
    "other_name.py": "x = [1]\ny.append(2)\n",
    "int_method.py": "x = 5\nx.bit_length()\n",
    "append_unknown.py": "x = [1]\nx.append(nothing)\n",
    "setitem.py": "x = [0, 0]\nx[1] = 5\n",
    "setattr.py": "x = [0]\nx.a = 1\n",
    "setitem_deep.py": "x = [[0]]\nx[0][0] = 1\n",
    "setitem_tuple.py": "x = (1, 2)\nx[0] = 5\n",
    "setitem_index_unknown.py": "x = [0]\nx[i] = 5\n",
    "setitem_value_unknown.py": "x = [0]\nx[0] = y\n",
    "dict_setitem.py": "x = {}\nx['k'] = 1\n",
    "reassigned.py": "x = 1\nx = 2\n",
    "klass.py": "class x:\n    pass\n",
    "self_ref.py": "x = x + 1\n",
    "chain.py": "a = 'p'\nb = a + 'q'\nx = b + 'r'\n",
    "call.py": "x = 'a,b'.split(',')\n",
    "mutator_in_expr.py": "y = [1]\nx = y.append(1)\n",
    "builtin_list.py": "x = list\n",
    "builtin_bool.py": "x = bool\n",
    "keywords.py": "None = 1\nx = None\n",
    "func.py": "def f():\n    return 1\nx = f()\nx += 1\n",
    "literal_first.py": "x = 1\nx += 1\n",
    "stubbed.py": "x = 1\n",
    "stubbed.pyi": "x = 2\n",
    "rows.py": "x = [(1, 'a'), (2, 'b')]\ny = {'k': (1, 2), 'j': [3]}\n",
    "grow.py": "x = 'ab'\n" + "x += x\n" * 40,
    "computed_all.py": "__all__ = ['a']\n__all__ += ['b']\n__all__.append('c')\n"
                       "__all__.extend(['d'])\na = b = c = d = e = 1\n",
    "star_user.py": "from computed_all import *\n",
    "method_held.py": "y = [1]\nx = [y.count][0](1)\n",
    # Each level holds two methods of the one below: its size doubles with the level.
    "method_chain.py": "x0 = []\n" + "".join(f"x{i} = [x{i - 1}.count, x{i - 1}.count]\n"
                                            for i in range(1, 13)) + "x = x12\n",
    # Stored texts: strings shown as written, and the forms the scanner stores shortened.
    "plain_items.py": "x = ['a b', \"\", '\u00e9', '', \"it's\"]\n",
    "short_item.py": "x = ['a-b']\n",
    "short_operand.py": "x = 'a-b' + 'c'\n",
    "short_aug.py": "x = 'a'\nx += 'a-b'\n",
    "short_arg.py": "x = '-'.join(['a', 'b-c'])\n",
    "adjacent.py": "x = 'a-b' 'c'\n",
    "reduced.py": "x = [" + "1, " * 6000 + "]\n",
}

CASES = [
    ("aug_int.py", (3,)), ("aug_str.py", ("ab",)), ("aug_list.py", ([1, 2],)),
    ("aug_set.py", ({1, 2},)), ("aug_mul.py", ()), ("aug_mixed.py", ()), ("aug_twice.py", (3,)),
    ("aug_alone.py", ()), ("append.py", ([1, 2, 3],)), ("shared.py", ([1, 2],)),
    ("nested_call.py", ()), ("item_call.py", ()), ("other_name.py", ([1],)),
    ("int_method.py", ()), ("append_unknown.py", ()), ("setitem.py", ([0, 5],)),
    ("setattr.py", ()), ("setitem_deep.py", ()), ("setitem_tuple.py", ()),
    ("setitem_index_unknown.py", ()), ("setitem_value_unknown.py", ()),
    ("dict_setitem.py", ()), ("reassigned.py", (2,)), ("klass.py", ()),
    ("self_ref.py", ()), ("chain.py", ("pqr",)), ("call.py", (["a", "b"],)),
    ("mutator_in_expr.py", ()), ("builtin_list.py", (list,)), ("builtin_bool.py", ()),
    ("keywords.py", (None,)), ("func.py", ()), ("stubbed.py", (2,)),
    ("rows.py", ([(1, "a"), (2, "b")],)), ("grow.py", ()), ("method_held.py", (1,)),
    ("method_chain.py", ()),
]

# Where the stored facts left part of the value out, the sound answer is no value.
SHORTENED_STRING = pytest.mark.xfail(
    strict=True, reason="the scanner stores a string whose contents are not plain as ''")
ADJACENT_STRINGS = pytest.mark.xfail(
    strict=True, reason="the scanner stores adjacent strings as the first one")
REDUCED_LINE = pytest.mark.xfail(
    strict=True, reason="the scanner stores a line past its token limit with one element")
STORED_TEXTS = [
    ("plain_items.py", (["a b", "", "\u00e9", "", "it's"],)),
    pytest.param("short_item.py", (), marks=SHORTENED_STRING),
    pytest.param("short_operand.py", (), marks=SHORTENED_STRING),
    pytest.param("short_aug.py", (), marks=SHORTENED_STRING),
    pytest.param("short_arg.py", (), marks=SHORTENED_STRING),
    pytest.param("adjacent.py", (), marks=ADJACENT_STRINGS),
    pytest.param("reduced.py", (), marks=REDUCED_LINE),
]


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    gen = scannedfolder.ScannedTree(tmp_path_factory, "replay", MODULES)
    yield next(gen)
    next(gen, None)


def term(folder, module, name="x"):
    return symrec.FullyScopedName(folder.Loc(module), "", name)


def find(folder, module, name="x", **flags):
    finder = constvalues.CValueFinderImpl(folder.fEngine, **flags)
    try:
        return finder.FindValues(term(folder, module, name), None)
    finally:
        finder.destroy()


@pytest.mark.parametrize("module,want", CASES)
def test_replay(folder, module, want):
    got = find(folder, module)
    assert got == want
    assert [type(v) for v in got] == [type(v) for v in want]


@pytest.mark.parametrize("module,want", STORED_TEXTS)
def test_stored_texts(folder, module, want):
    assert find(folder, module) == want


def test_shared_value_is_copied_before_a_change(folder):
    assert find(folder, "shared.py", "z") == ([1],)
    finder = constvalues.CreateValueFinder(folder.fEngine)
    z = finder.FindValues(term(folder, "shared.py", "z"), None)
    x = finder.FindValues(term(folder, "shared.py", "x"), None)
    assert (z, x) == (([1],), ([1, 2],))
    finder.destroy()


def test_dict_literal_record(folder):
    assert find(folder, "rows.py", "y") == ({"k": (1, 2), "j": [3]},)


def test_stub_precedence_and_ignoring_it(folder):
    assert find(folder, "stubbed.py") == (2,)
    assert find(folder, "stubbed.py", ignore_secondary_files=True) == (1,)


def test_literals_only(folder):
    assert find(folder, "func.py", literals_only=True) == ()
    assert find(folder, "literal_first.py", literals_only=True) == (2,)


def test_memo_keeps_answers(folder, tmp_path):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    out = tmp_path / "log.txt"
    missing = term(folder, "aug_int.py", "nothing")
    expr = symrec.Scope(folder.Loc("aug_int.py"), "").ExprIn("1 + 2")
    constant = term(folder, "aug_int.py", "True")
    with open(out, "w") as stream:
        finder._LogF.SetOutputFile(stream)
        try:
            answers = [finder.FindValues(t, None) for t in (missing, missing, expr, expr,
                                                            constant, constant)]
        finally:
            finder._LogF.SetOutputFile(None)
    assert answers == [(), (), (3,), (3,), (True,), (True,)]
    lines = out.read_text().splitlines()
    assert f"Literals: _FromTerm(): returning () because single_list == []; term = {missing!r}" in lines
    assert "Literals: _FromTerm(): returning existing_val = ()" in lines
    assert finder.FindSingleValue(expr, None) == 3
    assert finder.FindSingleValue(missing, None, "dflt") == "dflt"
    finder.destroy()


def test_out_of_time_context(folder):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    ctx = folder.fEngine.NewContext(end_time=1.0)
    t = term(folder, "aug_int.py")
    assert finder.FindValues(t, ctx) == ()
    assert finder._fAlreadyFound[t] == ()
    assert finder.FindValuesFromNode(constvalues.ParseTextToNode("42"), t.scope, ctx) == ()
    # The remembered answer stays when time is back.
    assert finder.FindValues(t, None) == ()
    ctx.Done()
    finder.destroy()


@pytest.mark.usefixtures("generous_inference_budget")
def test_star_import_filtered_by_computed_all(folder):
    from pysource import deduceiterators
    finder = constvalues.CreateValueFinder(folder.fEngine)
    assert finder.FindValues(term(folder, "computed_all.py", "__all__"), None) == (
        ["a", "b", "c", "d"],)
    finder.destroy()
    names = set()
    for name in "abcde":
        found = folder.Resolve("star_user.py", "", name)
        if found:
            names.add(name)
    assert names == {"a", "b", "c", "d"}


def test_typed_literal_single(folder):
    finder = constvalues.CreateValueFinder(folder.fEngine)
    loc = folder.Loc("aug_int.py")
    with_text = symrec.SingleResolvedInfo(symrec.BuildLiteralInfo("int", "12"), loc, "", None)
    without = symrec.SingleResolvedInfo(symrec.BuildLiteralInfo("int", None), loc, "", None)
    t = term(folder, "aug_int.py")
    assert finder._ProcessTypedLiteralSingle(t, with_text, None) == (12,)
    assert finder._ProcessTypedLiteralSingle(t, without, None) is None
    assert finder._FromSingleResolved(without, None) == ()
    finder.destroy()


def test_no_growth_over_repeated_finders(folder):
    import leakcheck
    scope = symrec.Scope(folder.Loc("aug_int.py"), "")
    texts = ["[1, 'a', (2, b'x')]", "'a,b'.split(',')", "{1} | {2}", "'x'.ljust(5000)",
             "{[1]: 2}", "[10, 20][1:]", "str(5)"]
    nodes = [constvalues.ParseTextToNode(t) for t in texts]

    def workload():
        finder = constvalues.CreateValueFinder(folder.fEngine)
        for module, _ in CASES:
            finder.FindValues(term(folder, module), None)
        for node in nodes:
            finder.FindValuesFromNode(node, scope, None)
        finder.destroy()

    if leakcheck.counts_references(constvalues):
        assert leakcheck.reference_growth(workload, 20) < 50
    assert leakcheck.memory_growth(workload, 20) < 64 * 1024
