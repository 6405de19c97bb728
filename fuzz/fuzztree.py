"""The small trees of folders, files and symbolic links that fuzz harnesses make from
their input, each under a fresh folder of its own."""
import os

FOLDER, FILE, LINK = range(3)


def entry_name(raw, i):
    """The name of the `i`th entry from the bytes `raw`: cut at the first separator or NUL,
    decoded with surrogate escapes; "." and ".." and an empty name become "n<i>"."""
    name = os.fsdecode(raw.split(b"/")[0].split(b"\0")[0])
    return name if name not in ("", ".", "..") else "n%d" % i


class Tree:
    """The entries made so far under `top`: `dirs` its folders (`top` first), `made` every
    entry, in the order made."""

    def __init__(self, top):
        self.top, self.dirs, self.made = top, [top], []

    def add(self, parent, name, kind, content=b"", target="nowhere"):
        """Makes `name` in the folder `parent`: a folder, a file holding `content` or a
        link to `target`.  The new path, or None when something has that name already or
        the system refuses it."""
        path = parent + "/" + name
        if os.path.lexists(path):
            return None
        try:
            if kind == FOLDER:
                os.mkdir(path)
            elif kind == FILE:
                with open(path, "wb") as f:
                    f.write(content)
            else:
                os.symlink(target, path)
        except (OSError, ValueError):
            return None
        if kind == FOLDER:
            self.dirs.append(path)
        self.made.append(path)
        return path
