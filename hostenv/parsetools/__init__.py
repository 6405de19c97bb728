# Stands in for the environment's package parsetools, which holds the C logical-line tokenizer.
