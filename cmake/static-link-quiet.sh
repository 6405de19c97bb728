#!/bin/bash
# Runs a static link ("$@") without the linker's note that follows a warning the link
# silenced (--no-warnings): the note, which the linker writes to standard output, would
# stand alone with no message above it.  The link's exit status is kept.
set -o pipefail
"$@" | { grep -v 'note: the message above does not take linker garbage collection' || true; }
