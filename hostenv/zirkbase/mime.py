# Stands in for the environment's zirkbase.mime.
"""File types: the MIME types whose files the source analysis reads."""

kPythonMimeType = "text/x-python"
kPythonStubMimeType = "text/x-python-interface"

# The types of files that can be analysed.
kAnalyzableMimeTypes = frozenset((kPythonMimeType, kPythonStubMimeType))
