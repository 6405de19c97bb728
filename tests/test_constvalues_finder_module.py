"""The literal-values module's functions and constants, and the finder's docstrings."""
import pytest

from pysource import constvalues, deducectx, symrec


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    import scannedfolder
    gen = scannedfolder.ScannedTree(tmp_path_factory, "module", {"m.py": "z = 0\n"})
    yield next(gen)
    next(gen, None)


@pytest.mark.parametrize("text,parsed", [
    ("x[]", False), ("[]", True), ("[][0]", True), ("[][0][]", False), ("f([])", True), ("f(x[])", False),
    ("'[]'", True), ("", False), ("   ", False), ("1 +", False), ("x.y(1)", True),
    ("x + '\udcff'", False), ("\ud800", False),
])
def test_parse_text_to_node(folder, text, parsed):
    node = constvalues.ParseTextToNode(text)
    assert (node is not None) == parsed


@pytest.mark.parametrize("text,want", [
    ("['a', 'b']", ["a", "b"]), ("('a', 'b')", ("a", "b")), ("('a',)", ("a",)),
    ("[]", []), ("()", ()), ("{'a'}", None), ("['a', 1]", None), ("x", None), ("1", None),
    ("[b'a']", [None]),
])
def test_literal_string_seq(folder, text, want):
    assert constvalues.GetLiteralStringSeqFromParseNode(constvalues.ParseTextToNode(text)) == want


def test_literal_string_seq_of_other_objects():
    assert constvalues.GetLiteralStringSeqFromParseNode(None) is None
    assert constvalues.GetLiteralStringSeqFromParseNode("['a']") is None


def test_logical_index(folder):
    single = symrec.SingleResolvedInfo(b":tint|0|: 1", folder.Loc("m.py"), "", None, 7)
    assert constvalues._GetLogicalIndex(single) == 7
    assert constvalues._GetLogicalIndex(single=single) == 7
    with pytest.raises(AttributeError):
        constvalues._GetLogicalIndex(None)
    with pytest.raises(TypeError, match="single"):
        constvalues._GetLogicalIndex(3)


def test_constants():
    assert constvalues.kBasicTypeNames == {"dict", "list", "tuple", "int", "float", "bool",
                                           "frame", "exception"}
    assert list(constvalues.kBuiltinToTypingDict.items()) == [
        ("dict", "Dict"), ("list", "List"), ("tuple", "Tuple"), ("set", "Set")]
    assert list(constvalues.kTypingToBuiltinDict.items()) == [
        ("Dict", "dict"), ("List", "list"), ("Tuple", "tuple"), ("Set", "set")]
    for name in ("typing", "operator", "sys", "manager", "deducectx", "treeprobe", "symrec"):
        assert hasattr(constvalues, name)


def test_create_value_finder(folder):
    engine = folder.fEngine
    plain, ignoring = (constvalues.CreateValueFinder(engine),
                       constvalues.CreateValueFinder(engine, ignore_secondary_files=[1]))
    assert (plain._fIgnoreSecondaryFiles, ignoring._fIgnoreSecondaryFiles) == (False, True)
    assert plain is not constvalues.CreateValueFinder(engine)
    assert plain._fToText._fIncludeStringContents
    assert (plain._fLiteralsOnly, plain._fSingleValueOnly) == (False, False)
    with pytest.raises(TypeError):
        constvalues.CreateValueFinder(engine, nothing=1)
    plain.destroy()
    ignoring.destroy()


def test_time_checks_switch(monkeypatch):
    calls = []
    monkeypatch.setattr(deducectx, "_DbgDisableTimeChecks", lambda: calls.append(1))
    assert constvalues._DbgDisableTimeChecks() is None and calls == [1]


DOCS = [
    ("FindValues", " Find the values for the fully_scoped name. Returns list of value objects\n"
     "    (strings, ints, tuple, lists, etc). Returns [] if can't determine values,\n"
     "    possibly because name doesn't exist "),
    ("FindSingleValue", " Find the value for the fully_scoped name. Returns the given default\n"
     "    value if no value or 2+ values are found "),
    ("_FromTerm", " Adds values from CFullyScopedName term "),
    ("_FromSingleResolved", "  Adds values from CSingleResolvedInfo "),
    ("_FromExprText", " Add from expr text "),
    ("_AddToResultTuple", " Adds the value to the list if not beyond kMaxValueCount "),
    ("_TryGetBuiltin", " Return value for builtin if term is one. "),
    ("_FromAugAssignSingle", " Return value after augmented assignment single executes. "),
    ("_FromNode", "Add from a generic node"),
    ("_FromOperatorExpressionNode", "Add from an operator expression node"),
    ("_ApplyUnaryOperator", "Apply unary op to value object. Returns _kNoValue if not supported"),
]


@pytest.mark.parametrize("name,doc", DOCS)
def test_docstrings(name, doc):
    assert getattr(constvalues.CValueFinderImpl, name).__doc__.endswith(doc)


def test_class_docstring():
    doc = constvalues.CValueFinderImpl.__doc__
    assert doc.startswith(" Finds values for variables / attributes from literal strings")
    assert ".pi files should be deprecated except for builtins.\n  " in doc


def test_interface_raises(folder):
    base = constvalues.CValueFinder()
    with pytest.raises(NotImplementedError):
        base.FindValuesFromNode(None, None, None)
    with pytest.raises(NotImplementedError):
        base.FindSingleValue(symrec.FullyScopedName(folder.Loc("m.py"), "", "z"), None)
