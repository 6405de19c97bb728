# Stands in for the environment's package external.lib2to3.
