# Stands in for the environment's module external.lib2to3.pgen2.grammar.
"""The operator table: every operator and delimiter spelling of the Python 2 and 3
grammars, mapped to the token id that pysource._quickget's tokenizer gives it.  A
spelling the tokenizer reads as more than one token ('@=' is '@' then '=') maps to the
id of its first token, so a grammar that quotes it can never match it."""
from pysource import _quickget

_kOperators = """
    ( ) [ ] { } : , ; . ` @ = ->
    + - * / // % ** ~ & | ^ << >>
    < > == != <> <= >=
    += -= *= /= //= %= **= &= |= ^= <<= >>= @=
    ... :=
""".split()

opmap = {text: _quickget.GetTokenType(text) for text in _kOperators}
