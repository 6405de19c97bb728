"""pysource.symrec: symbol kinds and packed info bytes: the kind accessor and the
logical-index suffix, the packers and unpackers of every entry kind, info-byte lists,
the kind predicates and filter, and the specialization of entries."""
import random
import types

import pytest

from pysource import octetbuf, symrec
from test_symrec_scopes import run_optimized

po = symrec.packedops
Decl = symrec.CUnpackedDeclTypeParam


def fields(rec):
    return (rec.name, rec.prefix, rec.expr, rec.default)


def suffixed(entry, with_suffix, index=b"7"):
    return po.AppendLogicalIndexBytesSuffix(entry, index) if with_suffix else entry


# ---------------------------------------------------------------------------
# Kinds, prefixes and the kind accessor


@pytest.mark.parametrize("name, value", [
    ("kSetKind", 110), ("kPlainEquivKind", 33), ("kAugAssignKind", 87), ("kClassKind", 99),
    ("kPrefixLen", 2), ("kUnknownLogicalIndex", -10), ("kAugAssignPrefix", b":W"),
    ("kSpecificScopePrefixStr", ":s"), ("kArgPrefixStr", ":a"),
])
def test_constants_seen_from_python(name, value):
    assert getattr(symrec, name) == value


def test_python_only_constants_stay_out_of_the_export_table():
    for name in ("kAugAssignPrefix", "kAugAssignKind", "kArgPrefixStr"):
        assert name not in symrec.__c_api__
    assert "kTypeHintPrefix" in symrec.__c_api__


@pytest.mark.parametrize("entry, start, kind", [
    (b":cC|0|", 0, ord("c")), (b":C", 0, ord("C")), (b"foo.bar", 0, 33), (b"", 0, 33),
    (b":", 0, 33), (b":!x", 0, 33), (b":Qx", 0, ord("Q")), (b":\x00x", 0, 33),
    (b"ab:dx", 2, ord("d")), (b":dx", 9, 33), (b"x:d", -2, ord("d")), (b":\xe9", 0, -23),
])
def test_kind_of_an_entry(entry, start, kind):
    assert po.Kind(entry, start) == kind
    if start == 0:
        assert symrec.GetInfoBytesKind(entry) == kind
        assert symrec.GetInfoBytesKind(bytearray(entry)) == kind


@pytest.mark.parametrize("call, exc, message", [
    (lambda: po.Kind(None), TypeError, "expected bytes, NoneType found"),
    (lambda: po.Kind(None, 1), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: po.Kind("x"), TypeError,
     "Argument 'ibytes' has incorrect type (expected bytes, got str)"),
    (lambda: po.Kind(), TypeError, "Kind() takes at least 1 positional argument (0 given)"),
    (lambda: symrec.GetInfoBytesKind("x"), TypeError, "expected bytes, str found"),
])
def test_kind_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# The logical-index suffix


@pytest.mark.parametrize("entry, start, index", [
    (b":Ofoo.bar :L17", 9, 17),
    (b":Ofoo.bar :L", 9, -10),
    (b":Ofoo.bar", -1, -10),
    (b"1234", -1, -10),
    (b":Ofoo:L17", -1, -10),
    (b":Ofoo :L17x", -1, -10),
    (b" :L5", 0, -10),
    (b"", -1, -10),
    (b":Ox :L\xb2", 3, None),  # a Latin-1 digit counts for the search only
])
def test_suffix_start_and_index(entry, start, index):
    assert po.FindLogicalIndexSuffixStart(entry) == start
    assert po.FindNonSuffixEnd(entry) == (start if start != -1 else len(entry))
    if index is None:
        with pytest.raises(ValueError, match="^Invalid integer$"):
            po.GetLogicalIndex(entry)
    else:
        assert po.GetLogicalIndex(entry) == index


def test_get_logical_index_trusts_a_given_start():
    assert po.GetLogicalIndex(b"abc :L42", 3) == 42
    assert po.GetLogicalIndex(b"abc :L42", 0) == -10
    assert po.GetLogicalIndex(b"ab12345", 1) == 345


def test_strip_and_append_suffix():
    plain = b":Ofoo.bar"
    assert po.StripLogicalIndexSuffix(plain) is plain
    assert po.StripLogicalIndexSuffix(b" :L3") == b""
    once = po.AppendLogicalIndexBytesSuffix(plain, b"7")
    assert once == b":Ofoo.bar :L7"
    assert po.Kind(once) == ord("O") and po.GetLogicalIndex(once) == 7
    assert po.StripLogicalIndexSuffix(once) == plain
    twice = po.AppendLogicalIndexBytesSuffix(once, b"12")
    assert po.GetLogicalIndex(twice) == 12 and po.StripLogicalIndexSuffix(twice) == once
    negative = po.AppendLogicalIndexBytesSuffix(plain, b"-10")
    assert po.GetLogicalIndex(negative) == -10
    assert po.FindNonSuffixEnd(negative) == len(negative)


@pytest.mark.parametrize("call, message", [
    (lambda: po.FindNonSuffixEnd(None), "object of type 'NoneType' has no len()"),
    (lambda: po.GetLogicalIndex(None), "object of type 'NoneType' has no len()"),
    (lambda: po.StripLogicalIndexSuffix(None), "object of type 'NoneType' has no len()"),
    (lambda: po.AppendLogicalIndexBytesSuffix(b"x", None), "can't concat NoneType to bytes"),
    (lambda: po.FindLogicalIndexSuffixStart(bytearray(b"x")),
     "Argument 'ibytes' has incorrect type (expected bytes, got bytearray)"),
])
def test_suffix_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Assignment and import entries


@pytest.mark.parametrize("index, entry", [(12, b":n12"), (-1, b":n-1"), (0, b":n0")])
@pytest.mark.parametrize("with_suffix", [False, True])
def test_set_round_trip(index, entry, with_suffix):
    assert po.PackSet(index) == entry
    assert po.UnpackSet(suffixed(entry, with_suffix)) == index


def test_unpack_set_payloads():
    assert po.UnpackSet(b":n") == 0
    assert po.UnpackSet(b":n+5") == 5
    assert po.UnpackSet(b":n-2") == -2
    with pytest.raises(ValueError, match="^Invalid integer$"):
        po.UnpackSet(b":nx")
    with pytest.raises(AssertionError):
        po.UnpackSet(b":fos path")
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        po.UnpackSet(None)


@pytest.mark.parametrize("from_name, name", [
    ("os", "path"), (".", "x"), ("..pkg", "sub"), (b"os", b"path"), ("os", "name with spaces"),
])
@pytest.mark.parametrize("with_suffix", [False, True])
def test_from_import_round_trip(from_name, name, with_suffix):
    entry = po.PackFromImport(from_name, name)
    as_text = [x.decode() if isinstance(x, bytes) else x for x in (from_name, name)]
    assert entry == b":f" + " ".join(as_text).encode()
    assert po.UnpackFromImport(suffixed(entry, with_suffix)) == tuple(as_text)


def test_from_import_edges():
    assert po.UnpackFromImport(b":fos") == (None, None)
    with pytest.raises(AssertionError):
        po.UnpackFromImport(b":n12")
    with pytest.raises(TypeError, match="^can't concat NoneType to bytes$"):
        po.PackFromImport("os", None)
    with pytest.raises(ValueError, match=r"^Not bytes or unicode: 3$"):
        po.PackFromImport(3, "x")


@pytest.mark.parametrize("entry, full", [
    (b":pos.path", "os.path"), (b":pos.path :L4", "os.path"), (b":fos path", "os.path"),
    (b":f. x", ".x"), (b":f.. x", "..x"), (b":f.pkg x", ".pkg.x"), (b":f x", "x"),
    (b":fos path :L9", "os.path"), (b":fos", None), (b":Aos", None), (b":n1", None),
    (b"os.path", None),
])
def test_unpack_full_import_name(entry, full):
    assert po.UnpackFullImportName(entry) == full


def test_unpack_full_import_name_of_none():
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        po.UnpackFullImportName(None)


def test_unpackers_of_other_kinds_with_checks_off():
    r = run_optimized(
        "from pysource import symrec\n"
        "po = symrec.packedops\n"
        "print(po.UnpackSet(b':fos path'), po.UnpackFromImport(b':n1'),\n"
        "      po.UnpackCalled(b':Xf()'), po.UnpackCalled(b':Cfoo'),\n"
        "      repr(po.UnpackDiscardCallResultStatement(b':Cf()')),\n"
        "      repr(po.UnpackPlainEquiv(b':cC')), po.UnpackSetTrailers(b':Nab'))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == ("-1 ('', '') ('', '') ('', 'foo') '' '' ('', 'ab')")


# ---------------------------------------------------------------------------
# Expression, call, trailer and hint entries


@pytest.mark.parametrize("pack, unpack, args, entry, result", [
    (po.PackAugAssignment, po.UnpackAugAssignment, ("+=", "a + b"), b":W+= a + b",
     ("+=", "a + b")),
    (po.PackCalled, po.UnpackCalled, ("obj.meth", "(a, b)"), b":Cobj.meth(a, b)",
     ("obj.meth", "(a, b)")),
    (po.PackCalled, po.UnpackCalled, ("f(1)", "(2)"), b":Cf(1)(2)", ("f(1)", "(2)")),
    (po.PackCalled, po.UnpackCalled, ("", "(x)"), b":C(x)", ("", "(x)")),
    (po.PackCalled, po.UnpackCalled, ("f", "(')(', g(h))"), b":Cf(')(', g(h))",
     ("f", "(')(', g(h))")),
    (po.PackDiscardCallResultStatement, po.UnpackDiscardCallResultStatement, ("f(x)",),
     b":Xf(x)", "f(x)"),
    (po.PackPlainEquiv, po.UnpackPlainEquiv, ("a.b",), b"a.b", "a.b"),
    (po.PackSetTrailers, po.UnpackSetTrailers, (".x[1]", "f(a, b)"), b":N.x[1] f(a, b)",
     (".x[1]", "f(a, b)")),
    (po.PackTypeHint, po.UnpackTypeHint, ("dict[str, int]",), b":ydict[str, int]",
     "dict[str, int]"),
])
@pytest.mark.parametrize("with_suffix", [False, True])
def test_expression_entries_round_trip(pack, unpack, args, entry, result, with_suffix):
    assert pack(*args) == entry
    assert pack(*[a.encode() for a in args]) == entry
    assert unpack(suffixed(entry, with_suffix)) == result


@pytest.mark.parametrize("with_suffix", [False, True])
def test_within_expr_and_expression_entries(with_suffix):
    assert po.PackWithinExpr(12) == b":h12"
    assert po.UnpackWithinExpr(b":h12") == 12
    assert po.UnpackWithinExpr(b":h-3") == -3
    assert po.UnpackWithinExpr(b":h") == 0
    assert po.PackExpression("foo.bar") == b":Ofoo.bar"
    # The expression equivalent keeps whatever follows its prefix, a suffix too.
    entry = suffixed(b":Ofoo.bar", with_suffix)
    assert po.UnpackExpression(entry) == entry[2:].decode()
    assert po.UnpackExpression(b":O") == ""


@pytest.mark.parametrize("entry", [b":h12 :L3", b":Ofoo", b":hx"])
def test_within_expr_malformed_message(entry):
    with pytest.raises(ValueError) as info:
        po.UnpackWithinExpr(entry)
    assert str(info.value) == "Invalid packed info: packed=" + repr(entry)


@pytest.mark.parametrize("entry", [b":cC|0|", b"plain", b""])
def test_not_a_type_hint_message(entry):
    with pytest.raises(ValueError) as info:
        po.UnpackTypeHint(entry)
    assert str(info.value) == "Not a type hint: ibytes=" + repr(entry)


def test_unpack_type_hint_argument_type():
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        po.UnpackTypeHint(":yint")


@pytest.mark.parametrize("entry, result", [
    (b":W+= a b c", ("+=", "a b c")),   # the first space separates
    (b":W+=", ("+=", "")),
    (b":W+= x :L4", ("+=", "x")),
    (b":cC", ("", "")),
])
def test_aug_assignment_first_space(entry, result):
    assert po.UnpackAugAssignment(entry) == result


def test_aug_assignment_bounds():
    buf = b":n1;:W+= x :L4"
    assert po.UnpackAugAssignment(buf, 4) == ("+=", "x")
    assert po.UnpackAugAssignment(buf, 4, len(buf)) == ("+=", "x :L4")
    assert po.UnpackAugAssignment(buf, 4, 10) == ("+=", "x")
    assert po.UnpackAugAssignment(buf, 0) == ("", "")


@pytest.mark.parametrize("entry, result", [
    (b":Na.b f(x, y)", ("a.b", "f(x, y)")),     # the last top-level space
    (b":Na b c", ("a b", "c")),
    (b":Na 'x y'", ("a", "'x y'")),
    (b":Na [1, 2] :L3", ("a", "[1, 2]")),
])
def test_set_trailers_last_top_level_space(entry, result):
    assert po.UnpackSetTrailers(entry) == result


def test_set_trailers_without_space_is_a_caller_error():
    with pytest.raises(AssertionError):
        po.UnpackSetTrailers(b":Nab")


def test_plain_equivalents():
    assert po.UnpackPlainEquiv(b":!x.y") == "x.y"
    assert po.UnpackPlainEquiv(b":") == ""
    assert po.UnpackPlainEquiv(b"") == ""
    assert po.UnpackPlainEquiv(b"x.y :L5") == "x.y"
    data = b"abc"
    assert po.PackPlainEquiv(data) is data
    assert po.PackPlainEquiv(None) is None
    with pytest.raises(AssertionError):
        po.UnpackPlainEquiv(b":cC")


def test_pack_expression_argument():
    with pytest.raises(TypeError, match="^can't concat NoneType to bytes$"):
        po.PackExpression(None)
    with pytest.raises(TypeError, match=r"^Argument 'expr' has incorrect type \(expected str, got bytes\)$"):
        po.PackExpression(b"x")


# ---------------------------------------------------------------------------
# Type parameters and type aliases


@pytest.mark.parametrize("prefix, expr, default, entry", [
    (None, None, None, b":P"),
    ("*", None, None, b":P*"),
    ("**", None, None, b":P**"),
    ("**", None, "[int]", b":P** =[int]"),
    (None, "int", "bool", b":Pint=bool"),
    (None, None, "int", b":P=int"),
    ("*", "(A, B)", None, b":P* (A, B)"),
    (None, "(A, B)", "f(x=1)", b":P(A, B)=f(x=1)"),
    (None, '"A B"', None, b':P"A B"'),
    (None, 'Annotated[int, "doc"]', "x", b':PAnnotated[int, "doc"]=x'),
])
def test_type_parameter_round_trip(prefix, expr, default, entry):
    assert po.PackTypeParameter(prefix, expr, default) == entry
    assert fields(po.UnpackTypeParameter(entry)) == (None, prefix, expr, default)


@pytest.mark.parametrize("entry, expected", [
    (b":Pint=", (None, None, "int", None)),
    (b":P=x", (None, None, None, "x")),
    (b":P*x y", (None, None, "*x y", None)),      # "*" without a space is no prefix
    (b":P['=']=d['=']", (None, None, "['=']", "d['=']")),
])
def test_type_parameter_payload_edges(entry, expected):
    assert fields(po.UnpackTypeParameter(entry)) == expected


@pytest.mark.parametrize("call, exc, message", [
    (lambda: po.UnpackTypeParameter(b":cC"), ValueError, "Not a type parameter: packed=b':cC'"),
    (lambda: po.UnpackTypeParameter(None), TypeError, "expected bytes, NoneType found"),
    (lambda: po.UnpackTypeParameter("x"), TypeError,
     "Argument 'packed' has incorrect type (expected bytes, got str)"),
    (lambda: po.PackTypeParameter("*"), TypeError,
     "PackTypeParameter() takes exactly 3 positional arguments (1 given)"),
    (lambda: po.PackTypeParameter("+", None, None), AssertionError, ""),
])
def test_type_parameter_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_declared_type_parameter_text_round_trip():
    recs = po._UnpackDeclTypeParams("[T: int = str, *Ts, **P]")
    assert [fields(r) for r in recs] == [("T", None, "int", "str"), ("Ts", "*", None, None),
                                         ("P", "**", None, None)]
    text = po._PackDeclTypeParams(recs)
    assert text == b"[T: int=str,*Ts,**P]"
    again = po._UnpackDeclTypeParams(text.decode())
    assert [fields(r) for r in again] == [fields(r) for r in recs]
    assert again[0] != recs[0] and recs[0] == recs[0]
    assert po._PackDeclTypeParams([]) == b"[]"
    for text in ("[]", "", "T"):
        assert po._UnpackDeclTypeParams(text) == []


@pytest.mark.parametrize("call, exc, message", [
    (lambda: po._PackDeclTypeParams(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: po._PackDeclTypeParams([None]), AttributeError,
     "'NoneType' object has no attribute 'prefix'"),
    (lambda: po._PackDeclTypeParams([1]), TypeError, "Cannot convert int to CUnpackedDeclTypeParam"),
    (lambda: po._PackDeclTypeParams(()), TypeError,
     "Argument 'param_decl_defn_list' has incorrect type (expected list, got tuple)"),
    (lambda: po._UnpackDeclTypeParams(b"[T]"), TypeError,
     "Argument 'param_subscripts' has incorrect type (expected str, got bytes)"),
    (lambda: po._UnpackDeclTypeParams(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: po.PackTypeAlias("A", (), "int"), TypeError, "Expected list, got tuple"),
    (lambda: po.PackTypeAlias("A", None, "int"), TypeError, "'NoneType' object is not iterable"),
])
def test_declared_type_parameter_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_pack_decl_type_params_needs_names():
    with pytest.raises(TypeError):
        po._PackDeclTypeParams([Decl(None)])


def test_decl_type_param_record():
    rec = Decl("T", expr="int")
    assert repr(rec) == "CUnpackedDeclTypeParam('T', expr='int')"
    assert repr(Decl("T")) == "CUnpackedDeclTypeParam('T')"
    assert repr(Decl(None, "*", "a", "b")) == (
        "CUnpackedDeclTypeParam(None, prefix='*', expr='a', default='b')")
    rec.default = "x"
    del rec.expr
    assert fields(rec) == ("T", None, None, "x")
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        rec.prefix = 1
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        Decl("T", b"*")
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 1 positional argument \(0 given\)$"):
        Decl()
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at most 4 positional arguments \(5 given\)$"):
        Decl(1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        type("Sub", (Decl,), {})
    assert len({Decl("T"), Decl("T")}) == 2


@pytest.mark.parametrize("params, entry, expected", [
    ("", b":EA=list[T]", None),
    ("[T]", b":EA[T]=list[T]", [("T", None, None, None)]),
    ([Decl("K", expr="str"), Decl("V", default="int")], b":EA[K: str,V=int]=list[T]",
     [("K", None, "str", None), ("V", None, None, "int")]),
])
@pytest.mark.parametrize("with_suffix", [False, True])
def test_type_alias_round_trip(params, entry, expected, with_suffix):
    assert po.PackTypeAlias("A", params, "list[T]") == entry
    name, decl, value = po.UnpackTypeAlias(suffixed(entry, with_suffix))
    assert (name, value) == ("A", "list[T]")
    assert (None if decl is None else [fields(r) for r in decl]) == expected


def test_type_alias_value_stops_at_the_entry_end():
    # A bound that ends the entry keeps the suffix and any later entry out of the value.
    buf = b":EA=int :L3;:n1"
    assert po.UnpackTypeAlias(buf, 0, 7) == ("A", None, "int")
    name, decl, value = po.UnpackTypeAlias(b":EX=y;:EA[T]=dict[str, T]", 6)
    assert (name, [fields(r) for r in decl], value) == ("A", [("T", None, None, None)],
                                                        "dict[str, T]")
    assert po.UnpackTypeAlias(b":EA=x;:EB=y", 0, 5) == ("A", None, "x")
    assert po.UnpackTypeAlias(b":EA;:EB=y", 0, 3) == (None, None, "")


@pytest.mark.parametrize("packed, start, end", [
    (b":EA", 0, None), (b":E", 0, None), (b":EA=x;:nB", 6, None), (b":EA=x", 0, 2),
])
def test_type_alias_fallbacks(packed, start, end):
    args = (packed, start) if end is None else (packed, start, end)
    assert po.UnpackTypeAlias(*args) == (None, None, "")


def test_type_alias_name_keeps_its_subscripts():
    name, decl, value = po.UnpackTypeAlias(b":EA[int][T]=list[T]")
    assert name == "A[int]" and [fields(r) for r in decl] == [("T", None, None, None)]


@pytest.mark.parametrize("call, exc, message", [
    (lambda: po.UnpackTypeAlias(b":cC"), ValueError, "Not a type alias: packed=b':cC'"),
    (lambda: po.UnpackTypeAlias(None), TypeError, "expected bytes, NoneType found"),
    (lambda: po.UnpackTypeAlias(), TypeError,
     "UnpackTypeAlias() takes at least 1 positional argument (0 given)"),
    (lambda: po.UnpackTypeAlias(b":E", 0, 1, 2), TypeError,
     "UnpackTypeAlias() takes at most 3 positional arguments (4 given)"),
])
def test_type_alias_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Def info entries and signatures


@pytest.mark.parametrize("tparams, args, ret, decos, entry, signature", [
    (None, "()", None, [], b":df|0|()", "()"),
    (None, "(x)", None, [], b":df|0|(x)", "(x)"),
    (None, "(x)", "int", [], b":df|0|(x)->int", "(x)->int"),
    (None, "(x)", "int", ["cache", "mod.wrap"], b":df|0|(x)->int @cache @mod.wrap",
     "(x)->int"),
    ("[T]", "()", None, [], b":df|0|([T],)", "([T],)"),
    ("[T]", "(a, b)", None, ("d(x='@')",), b":df|0|([T],a, b) @d(x='@')", "([T],a, b)"),
    (None, "(a='@', b=(1, 2))", "'C'", [], b":df|0|(a='@', b=(1, 2))->'C'",
     "(a='@', b=(1, 2))->'C'"),
])
def test_def_info_round_trip(tparams, args, ret, decos, entry, signature):
    assert symrec.BuildDefInfoStr(b":d", "f|0|", tparams, args, ret, decos) == entry
    info = symrec.UnpackDefInfoStr(entry)
    assert (info.prefix, info.scope_name, info.signature) == (b":d", "f|0|", signature)
    assert info.decorators == (list(decos) if decos else ())
    assert (info.arg_info_list, info.return_hint, info.decl_type_params) == (None, None, None)
    assert not info.AreArgsParsed()


def test_def_info_parsed():
    plain = symrec.UnpackDefInfoStr(b":df|0|()", parse_args=True)
    assert plain.arg_info_list == () and plain.AreArgsParsed()
    assert (plain.return_hint, plain.decl_type_params) == (None, None)
    generic = symrec.UnpackDefInfoStr(b":df|0|([T],)", True)
    assert generic.signature == "()" and generic.arg_info_list == ()
    assert [fields(r) for r in generic.decl_type_params] == [("T", None, None, None)]
    two = symrec.UnpackDefInfoStr(b":mC|0|.f|0|([T],a, b)->'C'", True)
    assert two.signature == "(a, b)->'C'" and two.return_hint == "C"
    assert [a.name for a in two.arg_info_list] == ["a", "b"]
    odd = symrec.UnpackDefInfoStr(b":df|0|([x] y, z)", True)
    assert odd.signature == "([x] y, z)" and odd.decl_type_params is None
    blank = symrec.UnpackDefInfoStr(b":df|0|(x)->  ", True)
    assert blank.return_hint is None


@pytest.mark.parametrize("entry, scope_name", [
    (b":d().cast|0|(x)", "().cast|0|"),
    (b":UC[int, (a)]|0|.f|0|(self)", "C[int, (a)]|0|.f|0|"),
])
def test_def_info_scope_names(entry, scope_name):
    assert symrec.UnpackDefInfoStr(entry).scope_name == scope_name


def test_def_info_suffix_lands_in_the_last_field():
    assert symrec.UnpackDefInfoStr(b":df|0|(x) @deco :L4").decorators == ["deco :L4"]
    assert symrec.UnpackDefInfoStr(b":df|0|(x)->int :L4").signature == "(x)->int :L4"


def test_def_info_with_builtins_flag():
    # The positional-only flag follows the leaf name without its suffixes.
    for name, pos_only in ((b"C|0|.__init__|0|", True), (b"C|0|.f|0|", False)):
        info = symrec.UnpackDefInfoStr(b":m" + name + b"(self, x)", True, False, True)
        assert [a.pos_only for a in info.arg_info_list] == [pos_only, pos_only]


def test_def_info_without_signature():
    with pytest.raises(AssertionError, match=r"^No signature in: b':df\|0\|'$"):
        symrec.UnpackDefInfoStr(b":df|0|")
    r = run_optimized(
        "from pysource import symrec\n"
        "for e in (b':df|0|', b':d(x)', b':df|0|(x'):\n"
        "    i = symrec.UnpackDefInfoStr(e, True)\n"
        "    print(i.scope_name, i.signature, i.decorators, i.arg_info_list, i.return_hint)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["f|0| () () () None", "(x) () () () None",
                                     "f|0| () () () None"]


def test_def_info_record():
    info = symrec.UnpackDefInfoStr(b":df|0|(x)->int @a")
    assert repr(info) == ("CDefInfo(prefix=b':d', scope_name='f|0|', signature='(x)->int', "
                          "decorators=['a'], arg_info_list=None, return_hint=None, "
                          "decl_type_params=None)")
    parsed = symrec.UnpackDefInfoStr(b":df|0|([T],x)->int", True)
    copy = parsed._replace()
    assert (copy.scope_name, copy.signature, copy.return_hint) == ("f|0|", "(x)->int", "int")
    assert copy.arg_info_list == parsed.arg_info_list and copy.decl_type_params is None
    assert parsed._replace(return_hint=None).return_hint is None
    made = symrec.CDefInfo(b":d", None, "()", (), [1, 2])
    assert made.arg_info_list == (1, 2)
    with pytest.raises(TypeError):
        parsed._replace(1)
    with pytest.raises(TypeError):
        parsed._replace(decl_type_params=[])
    with pytest.raises(AttributeError):
        info.signature = "()"
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        symrec.CDefInfo(b":d", b"f", "()", ())
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        symrec.CDefInfo(b":d", "f", "()", (), None, None, ())
    with pytest.raises(TypeError):
        symrec.CDefInfo(b":d", "f", "()")


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.UnpackDefInfoStr(None), AttributeError,
     "'NoneType' object has no attribute 'startswith'"),
    (lambda: symrec.UnpackDefInfoStr(":df|0|()"), TypeError,
     "Argument 'info' has incorrect type (expected bytes, got str)"),
    (lambda: symrec.UnpackDefInfoStr(b":cC(x)"), AssertionError, ""),
    (lambda: symrec.BuildDefInfoStr(b":c", "f|0|", None, "()", None, []), AssertionError, ""),
    (lambda: symrec.BuildDefInfoStr(b":d", "f", None, "()", None, []), AssertionError, ""),
    (lambda: symrec.BuildDefInfoStr(b":d", "f|0|", "T", "()", None, []), AssertionError, ""),
    (lambda: symrec.BuildDefInfoStr(b":d", "f|0|", None, "x", None, []), AssertionError, ""),
    (lambda: symrec.BuildDefInfoStr(b":d", "f|0|", None, "()", None, 3), TypeError,
     "object of type 'int' has no len()"),
    (lambda: symrec.BuildDefInfoStr(b":d", "f|0|", None, "()", None), TypeError,
     "BuildDefInfoStr() takes exactly 6 positional arguments (5 given)"),
])
def test_def_info_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("signature, result", [
    ("(a, b)->int", ("(a, b)", "->int")), ("(a, b)", ("(a, b)", None)),
    (b"(a=')')  ", ("(a=')')", None)), ("x(a)", (None, None)), ("(a", (None, None)),
    ("(a=f(1), b=[')'])", ("(a=f(1), b=[')'])", None)),
])
def test_split_def_signature(signature, result):
    assert symrec.SplitDefSignature(signature) == result


def test_arg_info_list_for_signature():
    assert symrec._TextArgInfoListForSignature(b"()", False) == []
    assert symrec._TextArgInfoListForSignature(b"(a", False) == []
    args = symrec._TextArgInfoListForSignature(b"(self, x=1)->int", False)
    assert [(a.name, a.value) for a in args] == [("self", None), ("x", "1")]
    with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
        symrec._TextArgInfoListForSignature(None, False)


@pytest.mark.parametrize("b, start, end, hint", [
    (b"(x)->  ", 5, 7, None), (b"(x)->'C '", 5, 9, "C"), (b"(x)->b'C'", 5, 9, None),
    (b"(x)->int  ", 5, 10, "int"), (b"(x)->\t dict[str, int]", 5, 21, "dict[str, int]"),
])
def test_type_hint_from_def_bytes(b, start, end, hint):
    assert symrec._TypeHintStrFromDefBytes(b, start, end) == hint


@pytest.mark.parametrize("index, name, entry, unpacked", [
    (0, None, b":a0", (0, None)), (12, "f", b":a12 f", (12, "f")),
    (-1, b"g h", b":a-1 g h", (-1, "g h")),
])
def test_arg_info(index, name, entry, unpacked):
    assert symrec.BuildArgInfo(index, name) == entry
    assert symrec.UnpackArgInfo(entry) == unpacked
    assert symrec.UnpackArgInfo(entry.decode()) == unpacked


def test_arg_and_decorator_info_edges():
    assert symrec.UnpackArgInfo(b":a x") == (None, "x")
    with pytest.raises(AssertionError):
        symrec.UnpackArgInfo(b":cC")
    assert symrec.BuildDecoratorInfo(1, "mod.wrap") == b":@1 mod.wrap"
    assert symrec.BuildDecoratorInfo(-2, b"a b") == b":@-2 a b"
    with pytest.raises(TypeError):
        symrec.BuildArgInfo("1", None)


# ---------------------------------------------------------------------------
# Class info entries


@pytest.mark.parametrize("tparams, bases, entry, decl, bases_text", [
    (None, "(Base)", b":cC(Base)", None, "(Base)"),
    ("[T]", "()", b":cC([T])", [("T", None, None, None)], "()"),
    ("[T]", "(A, B)", b":cC([T],A, B)", [("T", None, None, None)], "(A, B)"),
    ("[T]", "(A)", b":cC([T],A)", [("T", None, None, None)], "(A)"),
    (None, None, b":cC", None, ""),
    ("[K: str, *V]", None, b":cC([K: str, *V])",
     [("K", None, "str", None), ("V", "*", None, None)], "()"),
])
def test_class_info_round_trip(tparams, bases, entry, decl, bases_text):
    assert symrec.BuildClassInfo("C", tparams, bases) == entry
    info = symrec.UnpackClassInfo(entry)
    assert (info.scope_name, info.bases_text) == ("C", bases_text)
    assert (None if info.decl_type_params is None
            else [fields(r) for r in info.decl_type_params]) == decl


@pytest.mark.parametrize("entry, scope_name, decl, bases_text", [
    (b":cC(A)x", "C(A)x", None, ""),
    (b":cC(Base) :L3", "C(Base) :L3", None, ""),
    # Bases that open with "[" are read as declared type parameters.
    (b":cC([1, 2][0])", "C", [("1", None, None, None), ("2", None, None, None)], "(0])"),
    (b":cC[int]|0|(A)", "C[int]|0|", None, "(A)"),
])
def test_class_info_layout_edges(entry, scope_name, decl, bases_text):
    info = symrec.UnpackClassInfo(entry)
    assert (info.scope_name, info.bases_text) == (scope_name, bases_text)
    assert (None if info.decl_type_params is None
            else [fields(r) for r in info.decl_type_params]) == decl


def test_class_info_writes_other_bases_as_text():
    r = run_optimized("from pysource import symrec\n"
                      "print(symrec.BuildClassInfo('C', 'T', 'B'), symrec.BuildClassInfo('C', None, 7),\n"
                      "      symrec.BuildClassInfo('C', '', '(Base)'),\n"
                      "      symrec.BuildClassInfo('C', None, b'(B)'))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["b':cC(T)'", "b':cC7'", "b':cC(Base)'", "b':cC(B)'"]


def test_class_info_record_equality():
    a, b = symrec.UnpackClassInfo(b":cC(A)"), symrec.UnpackClassInfo(b":cC(A)")
    assert a == b and not a != b
    g1, g2 = symrec.UnpackClassInfo(b":cC([T])"), symrec.UnpackClassInfo(b":cC([T])")
    assert g1 != g2 and g1 == g1
    assert (a == None) is False and (a != None) is True  # noqa: E711
    assert a != ("C", None, "(A)")
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b
    sub = type("Sub", (symrec.CUnpackedClassInfo,), {})("C", None, "(A)")
    assert sub == a


@pytest.mark.parametrize("call, exc, message", [
    (lambda: symrec.CUnpackedClassInfo(["C"], None, ""), TypeError, "Expected str, got list"),
    (lambda: symrec.CUnpackedClassInfo("C", (), ""), TypeError, "Expected list, got tuple"),
    (lambda: symrec.CUnpackedClassInfo("C", None), TypeError,
     "__init__() takes exactly 3 positional arguments (2 given)"),
    (lambda: symrec.BuildClassInfo("C", None), TypeError,
     "BuildClassInfo() takes exactly 3 positional arguments (2 given)"),
    (lambda: symrec.BuildClassInfo(b"C", None, None), TypeError, "Expected str, got bytes"),
    (lambda: symrec.BuildClassInfo("C", None, "B"), AssertionError, ""),
    (lambda: symrec.BuildClassInfo("C", "T", None), AssertionError, ""),
    (lambda: symrec.UnpackClassInfo(None), AttributeError,
     "'NoneType' object has no attribute 'startswith'"),
    (lambda: symrec.UnpackClassInfo(b":dC(x)"), AssertionError, ""),
    (lambda: symrec.UnpackClassInfo("C"), TypeError,
     "Argument 'ibytes' has incorrect type (expected bytes, got str)"),
])
def test_class_info_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("build, good_args, bad_args", [
    (symrec.BuildDefInfoStr, (b":d", "f|0|", "[T]", "(x)", "int", ["a", "b"]),
     (b":d", "f|0|", "[T]", "(x)", "int", ["a", 3])),
    (symrec.BuildDefInfoStr, (b":d", "f|0|", None, "(x)", None, ()),
     (b":d", "f|0|", None, "(x)", b"int", ())),
    (symrec.BuildClassInfo, ("C", "[T]", "(A, B)"), ("C", "[T]", ["(", "A", ")"])),
    (symrec.BuildClassInfo, ("C", None, None), (None, None, None)),
])
def test_pooled_buffer_goes_back_on_every_path(build, good_args, bad_args):
    mine = octetbuf.ObtainWritableOctetBuf()
    octetbuf.ReleaseWritableOctetBuf(mine)
    assert build(*good_args)
    assert octetbuf.ObtainWritableOctetBuf() is mine
    octetbuf.ReleaseWritableOctetBuf(mine)
    with pytest.raises(TypeError):
        build(*bad_args)
    assert octetbuf.ObtainWritableOctetBuf() is mine
    octetbuf.ReleaseWritableOctetBuf(mine)


# ---------------------------------------------------------------------------
# Typed literals, conditionals and inferred hints


@pytest.mark.parametrize("type_name, literal, entry", [
    ("int", "42", b":tint|0|: 42"), ("int|0|:", "42", b":tint|0|: 42"),
    (b"str", "'a b [c'", b":tstr|0|: 'a b [c'"), ("bytes", None, b":tbytes|0|:"),
    ("bytes", "", b":tbytes|0|:"), ("m.C", "x", b":tm|0|.C|0|: x"),
])
@pytest.mark.parametrize("with_suffix", [False, True])
def test_typed_literal_round_trip(type_name, literal, entry, with_suffix):
    assert symrec.BuildLiteralInfo(type_name, literal) == entry
    name, text = entry[2:].decode().partition(" ")[::2]
    assert po.UnpackTypedLiteral(suffixed(entry, with_suffix)) == (name, text)


def test_typed_literal_edges():
    assert po.UnpackTypedLiteral(b":tX: 42 :L7") == ("X:", "42")
    assert po.UnpackTypedLiteral(b":tX: 42 :L7", 11) == ("X:", "42 :L7")
    assert po.UnpackTypedLiteral(b":tX: 42 :L7", 6) == ("X:", "4")
    assert po.UnpackTypedLiteral(b":tdict[str, int]: {}") == ("dict[str, int]:", "{}")
    assert po.UnpackTypedLiteral(b":cC") == ("", "")
    assert po.UnpackTypedLiteral(b"plain") == ("", "")
    with pytest.raises(AssertionError):
        po.UnpackTypedLiteral(b":tX 1")
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        po.UnpackTypedLiteral(None)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'endswith'$"):
        symrec.BuildLiteralInfo(None, "1")


def test_conditional_and_typing_expressions():
    assert symrec.BuildConditionalInfo("x", b":c a") == b":I(x) :c a"
    assert symrec.BuildConditionalInfo(b"", b":c a") == b":I() :c a"
    with pytest.raises(TypeError):
        symrec.BuildConditionalInfo(None, b":c a")
    assert symrec.BuildTypingExprForInferredTypeHint(b"List") == b"().List"
    assert symrec.UnpackTypingExprFromInferredTypeHint(b"().List") == b"List"
    assert symrec.UnpackTypingExprFromInferredTypeHint(b"().") == b""
    assert symrec.UnpackTypingExprFromInferredTypeHint(b"List") is None
    assert symrec.UnpackTypingExprFromInferredTypeHint(b"") is None
    with pytest.raises(AttributeError):
        symrec.UnpackTypingExprFromInferredTypeHint(None)
    with pytest.raises(TypeError):
        symrec.BuildTypingExprForInferredTypeHint("List")


# ---------------------------------------------------------------------------
# Info-byte lists


@pytest.mark.parametrize("a, b, joined", [
    (b":c a;:d b", b":c a;:i x", b":c a;:d b;:i x"),
    (b":c a;:c a", b":c a", b":c a;:c a"),
    (b":c (a;b)", b":c a", b":c (a;b);:c a"),
    (b":c 'a;b'", b":d x", b":c 'a;b';:d x"),
    (b":n1 :L2", b":n1 :L3", b":n1 :L2;:n1 :L3"),
    (b":n1", b":n12", b":n1;:n12"),
])
def test_join_info_bytes(a, b, joined):
    assert symrec.JoinInfoBytes(a, b) == joined
    assert symrec.JoinInfoBytes(b, a) == joined


def test_join_info_bytes_identities_and_errors():
    value = b":c a"
    assert symrec.JoinInfoBytes(b"", None) is None
    assert symrec.JoinInfoBytes(b"", value) is value
    assert symrec.JoinInfoBytes(value, b"") is value
    for args in ((None, value), (value, None)):
        with pytest.raises(TypeError, match=r"^object of type 'NoneType' has no len\(\)$"):
            symrec.JoinInfoBytes(*args)
    with pytest.raises(TypeError, match=r"^Argument 'ibytes2' has incorrect type \(expected bytes, got str\)$"):
        symrec.JoinInfoBytes(value, "x")


@pytest.mark.parametrize("ibytes, index", [
    (b":n12", 12), (b":g 7 ", 7), (b":H1_0", 10), (b":n", None), (b":nx", None),
    (b":cC", None), (b"", None),
])
def test_logical_index_from_info_bytes(ibytes, index):
    assert symrec.GetLogicalIndexFromInfoBytes(ibytes) == index


@pytest.mark.parametrize("ibytes, defines", [
    (b":i foo;:d bar", True), (b"x = ':d'", True), (b":cC", True), (b":UC.f(self)", True),
    (b"", False), (b":n1;:i x", False),
    # A kind letter right after a colon that follows another colon; a colon as the
    # last byte; the letters without a colon, or other letters after one.
    (b"x::c", True), (b":n1;:", False), (b"c d m U", False), (b":C:D:M:u", False),
    (bytearray(b"::m"), True), (bytearray(b"U:"), False),
])
def test_info_defines_scope(ibytes, defines):
    assert symrec.InfoDefinesScope(ibytes) is defines


@pytest.mark.parametrize("ibytes, name", [
    (b":cC|0|(Base)", "C|0|"), (b":mC|0|.f|0|(self) @x", "C|0|.f|0|"), (b":df|0|()", "f|0|"),
    (b"", None), (b"a.b", None), (b":iC|0|:", None), (b":iX;:cC|0|", None),
])
def test_scope_name_defined_by_info(ibytes, name):
    assert symrec.ScopeNameDefinedByInfo(ibytes) == name


def test_list_function_errors():
    with pytest.raises(TypeError, match="^expected bytes, NoneType found$"):
        symrec.ScopeNameDefinedByInfo(None)
    with pytest.raises(TypeError):
        symrec.InfoDefinesScope(None)
    with pytest.raises(AttributeError):
        symrec.GetLogicalIndexFromInfoBytes(None)


def record(ibytes, loc="L", scope_name="", conditional=None):
    return types.SimpleNamespace(ibytes=ibytes, loc=loc, scope_name=scope_name,
                                 conditional=conditional)


def test_info_bytes_for_records_in_their_default_scope():
    one = b":c a"
    assert symrec.BuildInfoBytesForInfoList([], "L", "") == b""
    assert symrec.BuildInfoBytesForInfoList([record(one)], "L", "") is one
    recs = (record(b":d b :L3"), record(b":c a"), record(b":c a"))
    assert symrec.BuildInfoBytesForInfoList(recs, "L", "") == b":d b :L3;:c a;:c a"
    assert symrec.BuildInfoBytesForInfoList(iter(recs[:2]), "L", "") == b":d b :L3;:c a"
    with pytest.raises(AttributeError):
        symrec.BuildInfoBytesForInfoList([object()], "L", "")
    with pytest.raises(TypeError):
        symrec.BuildInfoBytesForInfoList([record(None), record(b":c a")], "L", "")
    with pytest.raises(TypeError, match="^Expected bytes, got str$"):
        symrec.BuildInfoBytesForInfoList([record(":c a", conditional=b"x")], "L", "")


# ---------------------------------------------------------------------------
# Kind predicates and the kind filter


@pytest.mark.parametrize("kind, is_def, is_def_or_class", [
    (ord("d"), True, True), (ord("m"), True, True), (ord("U"), True, True),
    (ord("c"), False, True), (33, False, False), (100.0, True, True), (b"d", False, False),
])
def test_def_kind_predicates(kind, is_def, is_def_or_class):
    assert symrec.IsDefKind(kind) is is_def
    assert symrec.IsDefOrClassKind(kind) is is_def_or_class
    assert symrec.IsDefKind is symrec._ByteCodeIsDefKind


@pytest.mark.parametrize("mtime, not_exist_ok, valid", [
    (0.0, True, True), (0.0, False, False), (-1.0, True, False), (-1.0, False, False),
    (1.0, True, False), (1.5, False, True), (0.5, True, False), (float("nan"), True, False),
    (2, False, True), (0, True, True),
])
def test_valid_on_disk_mtime(mtime, not_exist_ok, valid):
    assert symrec.ValidOnDiskMtime(mtime, not_exist_ok) is valid
    assert bool(symrec._ByteCode_ValidOnDiskMtime(mtime, not_exist_ok)) is valid


def matching_codes(f):
    return [k for k in range(-128, 128) if f.KindMatches(k)]


@pytest.mark.parametrize("kinds, valid_kinds, plain, codes", [
    ((symrec.kClassPrefix, symrec.kFunctionPrefix), (b":c", b":d"), False, [99, 100]),
    ((99, 100), (b":c", b":d"), False, [99, 100]),
    ((symrec.kPlainEquivSpec,), (b":!",), True, [33]),
    ((), (), False, []),
    ((255, 0), (b":\xff", b":\x00"), False, [-1, 0]),
    ((b":\xe9",), (b":\xe9",), False, [-23]),
])
def test_kind_filter(kinds, valid_kinds, plain, codes):
    f = symrec.CKindFilter(*kinds)
    assert f.fValidKinds == valid_kinds and f.fIncludesPlainEquiv is plain
    assert matching_codes(f) == codes


def test_kind_filter_reinitialization_and_errors():
    f = symrec.CKindFilter(b":c")
    f.__init__(b":d")
    assert matching_codes(f) == [100]
    with pytest.raises(TypeError, match=r"^__init__\(\) got an unexpected keyword argument 'x'$"):
        symrec.CKindFilter(x=b":c")
    with pytest.raises(ValueError):
        symrec.CKindFilter(256)
    with pytest.raises(ValueError):
        symrec.CKindFilter(-1)
    with pytest.raises(TypeError):
        symrec.CKindFilter(b":c", 5)
    with pytest.raises(AssertionError):
        symrec.CKindFilter(b":cc")
    with pytest.raises(OverflowError, match="^value too large to convert to char$"):
        f.KindMatches(200)
    with pytest.raises(TypeError, match="^an integer is required$"):
        f.KindMatches("c")
    with pytest.raises(AttributeError):
        f.fValidKinds = ()
    with pytest.raises(TypeError):
        type("Sub", (symrec.CKindFilter,), {})


def test_kind_filter_never_indexes_outside_its_table():
    # Checks off: elements of any length and odd shapes are refused or read safely.
    r = run_optimized(
        "from pysource import symrec\n"
        "f = symrec.CKindFilter(b':cd', bytearray(b':d'))\n"
        "print([k for k in range(-128, 128) if f.KindMatches(k)])\n"
        "for bad in ((b':',), (b'',), (b':c', [0, 300]), (b':c', [0, 'c']), (b':c', 1.5)):\n"
        "    try:\n"
        "        symrec.CKindFilter(*bad)\n"
        "    except (IndexError, TypeError, ValueError) as e:\n"
        "        print(type(e).__name__)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["[99,", "100]", "IndexError", "IndexError", "ValueError",
                                "TypeError", "TypeError"]


# ---------------------------------------------------------------------------
# Specialization


@pytest.mark.parametrize("ibytes, specialized, result", [
    (b":cList|0|(object)", "List|0|[int]", b":cList|0|[int](object)"),
    (b":mList|0|.pop|0|(self)", "List|0|[int]", b":mList|0|[int].pop|0|(self)"),
    (b":mA|0|.B|0|.f|0|(self)", "A|0|[T].B|0|", b":mA|0|[T].B|0|.f|0|(self)"),
    (b":mA|0|.C|0|.f|0|(self)", "A|0|[T].B|0|", None),
    (b":cOther|0|(object)", "List|0|[int]", None),
    (b":cList|0|(object)", "List|0|[int", None),
    (b":cList|0| :L3", "List|0|[int]", b":cList|0|[int] :L3"),
])
def test_specialize_info_bytes(ibytes, specialized, result):
    out = symrec.SpecializeInfoBytes(ibytes, specialized)
    if result is None:
        assert out is ibytes
    else:
        assert out == result


@pytest.mark.parametrize("ibytes", [b":n12", b":yint", b"a.b", bytearray(b":n1")])
def test_specialize_leaves_other_kinds_alone(ibytes):
    assert symrec.SpecializeInfoBytes(ibytes, "List|0|[int]") is ibytes


def test_specialize_errors():
    with pytest.raises(TypeError, match="^Expected bytes, got bytearray$"):
        symrec.SpecializeInfoBytes(bytearray(b":cC"), "C[int]")
    with pytest.raises(TypeError, match="^expected bytes, str found$"):
        symrec.SpecializeInfoBytes(":cC", "C[int]")
    with pytest.raises(AssertionError):
        symrec.SpecializeInfoBytes(b":cC", "C")
    with pytest.raises(TypeError, match=r"^SpecializeInfoBytes\(\) takes exactly 2 positional arguments \(1 given\)$"):
        symrec.SpecializeInfoBytes(b":cC")


# ---------------------------------------------------------------------------
# Property: nested bracket and string-literal payloads pack and unpack to themselves

PAIRS = ["()", "[]", "{}"]
LITERAL_CHARS = " ()[]{};=@,:->ab"


def payload(rng, depth=0):
    parts = []
    for _ in range(rng.randint(0, 5)):
        choice = rng.random()
        if choice < 0.3 and depth < 4:
            open_, close = rng.choice(PAIRS)
            parts.append(open_ + payload(rng, depth + 1) + close)
        elif choice < 0.5:
            quote = rng.choice("'\"")
            body = "".join(rng.choice(LITERAL_CHARS) for _ in range(rng.randint(0, 6)))
            # Spaced apart, so that two literals never read as one triple-quoted one.
            parts.append(" " + quote + body + quote + " ")
        else:
            parts.append(rng.choice(["a", "b.c", " ", ", ", "=", ";", "@", "->", ":", "x1"]))
    return "".join(parts)


def bracketed(rng):
    open_, close = rng.choice(PAIRS)
    return open_ + payload(rng) + close


@pytest.mark.parametrize("seed", range(40))
def test_nested_payloads_round_trip(seed):
    rng = random.Random(seed)
    with_suffix = rng.random() < 0.5
    args = "(" + payload(rng) + ")"
    assert po.UnpackCalled(suffixed(po.PackCalled("f.g", args), with_suffix)) == ("f.g", args)
    expr = "f" + bracketed(rng)
    assert po.UnpackSetTrailers(suffixed(po.PackSetTrailers(".x", expr), with_suffix)) == (
        ".x", expr)
    prefix = rng.choice([None, "*", "**"])
    bound, default = "(" + payload(rng) + ")", "[" + payload(rng) + "]"
    got = po.UnpackTypeParameter(po.PackTypeParameter(prefix, bound, default))
    assert fields(got) == (None, prefix, bound, default)
    definition = payload(rng).strip() or "x"
    alias = suffixed(po.PackTypeAlias("A", "", definition), with_suffix)
    assert po.UnpackTypeAlias(alias) == ("A", None, definition)
    decl_args, ret, deco = "(" + payload(rng) + ")", "t" + bracketed(rng), "d" + bracketed(rng)
    info = symrec.UnpackDefInfoStr(
        symrec.BuildDefInfoStr(b":d", "f|0|", None, decl_args, ret, [deco]))
    assert (info.signature, info.decorators) == (decl_args + "->" + ret, [deco])
    bases = "(B, " + payload(rng) + ")"
    assert symrec.UnpackClassInfo(symrec.BuildClassInfo("C", None, bases)).bases_text == bases
    literal = payload(rng)
    entry = suffixed(symrec.BuildLiteralInfo("str", literal), with_suffix)
    assert po.UnpackTypedLiteral(entry) == ("str|0|:", literal if literal else "")
    one, two = sorted([b":O" + bracketed(rng).encode(), b":O" + bracketed(rng).encode()])
    joined = symrec.JoinInfoBytes(one, two)
    assert joined == (one if one == two else one + b";" + two)
