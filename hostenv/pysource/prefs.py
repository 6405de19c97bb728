# Stands in for the environment's pysource.prefs.
"""The preference keys of the source analysis, as the analysis manager's preference
manager is indexed with them."""

kAnalyzeFunctionCalls = "pysource.analyze-function-calls"
