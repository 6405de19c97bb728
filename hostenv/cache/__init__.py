# Stands in for the environment's package cache.
