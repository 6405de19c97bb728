# Stands in for the environment's package zirkbase.
# Its built extension modules and these stand-ins sit side by side in one directory
# of the importable tree, so the package's ordinary __path__ finds both.
