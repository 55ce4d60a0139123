#!/usr/bin/env python3
"""Replaces each file named by a durable copy of itself, one at a time.

    durable_replace.py FILE...

For every file: copy it to a temporary name beside it, flush the copy to the
disk, rename the copy over the file and flush the directory. That is the
least a crash-safe rewrite of a file must do, and the yardstick a pack of
one base at a time (data file and index) is measured against.
"""
import os
import sys

CHUNK = 1 << 20


def replace(path):
    directory = os.path.dirname(path) or "."
    temp = path + ".tmp"
    with open(path, "rb") as source, open(temp, "wb") as copy:
        while True:
            chunk = source.read(CHUNK)
            if not chunk:
                break
            copy.write(chunk)
        copy.flush()
        os.fsync(copy.fileno())
    os.rename(temp, path)
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip())
        return 3
    for path in sys.argv[1:]:
        replace(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
