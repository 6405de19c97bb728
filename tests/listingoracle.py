"""The listing oracle of zirkbase.statprobe, shared by its tests and its fuzz harness."""
import os
import sys


def scandir_listing(top, recursive):
    """The listing's oracle: entries in directory order, classified by what they name,
    symbolic links to directories listed but not entered, undecodable names left out."""
    files, dirs = [], []

    def walk(path):
        with os.scandir(path) as entries:
            for entry in entries:
                try:
                    os.fsencode(entry.name).decode(sys.getfilesystemencoding())
                    entry.name.encode(sys.getfilesystemencoding())
                except UnicodeError:
                    continue
                full = path + "/" + entry.name
                try:
                    is_dir = entry.is_dir()
                except OSError:
                    is_dir = False
                if is_dir:
                    dirs.append(full)
                    if recursive and not entry.is_symlink():
                        walk(full)
                else:
                    files.append(full)

    walk(top)
    return files, dirs
