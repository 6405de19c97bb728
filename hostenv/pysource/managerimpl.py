# Stands in for the environment's pysource.managerimpl.
"""The analysis manager's implementation classes, as the caches reach them: the
analysis factory (the one class of pysource.manager, so that its emissions reach
whoever connects here) and the per-file analysis class."""
from pysource.analysis import CPySourceAnalysis  # noqa: F401
from pysource.manager import CAnalysisFactory  # noqa: F401
