# Stands in for the environment's zirkbase.hostlink.
"""The link to the environment's host process.  The analysis modules only import it;
nothing here is called by them."""
