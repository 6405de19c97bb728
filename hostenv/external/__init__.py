# Stands in for the environment's package external, which bundles third-party code.
