# Stands in for the environment's module pysource.stmtprobe.
"""Source text of logical lines."""


def TextFromTokens(logical):
    """The source text of a logical line rebuilt from its tokens: each token at its
    (row, byte column) position, rows counted from the line's first physical line.  A
    removed token (None) is left out; without positions the tokens are joined by
    blanks."""
    toks = logical.fToks
    positions = logical.fPositions
    if not positions:
        return " ".join(tok for tok in toks if tok is not None)
    lines = []
    current = bytearray()
    row = positions[0][0]
    for tok, (tok_row, col) in zip(toks, positions):
        if tok is None:
            continue
        while row < tok_row:
            lines.append(bytes(current))
            current = bytearray()
            row += 1
        if len(current) < col:
            current += b" " * (col - len(current))
        text = tok.encode("utf-8")
        # A token over several physical lines (a triple-quoted string) moves the row on.
        *whole, last = text.split(b"\n")
        for piece in whole:
            current += piece
            lines.append(bytes(current))
            current = bytearray()
            row += 1
        current += last
    lines.append(bytes(current))
    return "\n".join(line.decode("utf-8", "replace") for line in lines)
