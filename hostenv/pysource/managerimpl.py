# Stands in for the environment's pysource.managerimpl.
"""The analysis manager's implementation classes: nothing of them is called yet; the
scope facts module only imports it."""
