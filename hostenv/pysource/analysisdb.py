# Stands in for the environment's pysource.analysisdb.
"""The analysis database: nothing of it is called yet; the scope facts module only
imports it."""
