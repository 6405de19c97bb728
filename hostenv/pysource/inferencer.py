# Stands in for the environment's pysource.inferencer.
"""The inference front end: the environment's Python layer over the inference engine.
The scan coordinator imports it only so that the engine is loaded before it scans."""
