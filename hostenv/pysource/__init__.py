# Stands in for the environment's package `pysource`, whose native modules we build.
