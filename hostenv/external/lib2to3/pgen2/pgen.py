# Stands in for the environment's module external.lib2to3.pgen2.pgen.
"""Only what the analysis engine reads here: the operator table, as `grammar.opmap`."""
from . import grammar  # noqa: F401
