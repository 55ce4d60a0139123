#!/usr/bin/env python3
"""Replaces all the files named by durable copies of themselves, as one group.

    group_replace.py FILE...

Copies every file to a temporary name beside it (nothing flushed yet), then
makes all the copies durable at once with one syncfs of each file system
they are on, renames each copy over its file and flushes each directory
once. That is the least a crash-safe rewrite of many files costs when it is
done as one group: every old file's blocks are freed, as a pack frees them,
and the device is flushed twice in all instead of at least once a file.
It is the yardstick a pack of many small bases is measured against.
"""
import ctypes
import os
import sys

CHUNK = 1 << 20

libc = ctypes.CDLL(None, use_errno=True)


def syncfs(fd):
    if libc.syncfs(fd) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno))


def fsync_dir(directory, how):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        how(fd)
    finally:
        os.close(fd)


def copy(path, temp):
    with open(path, "rb") as source, open(temp, "wb") as target:
        while True:
            chunk = source.read(CHUNK)
            if not chunk:
                break
            target.write(chunk)


def main():
    paths = sys.argv[1:]
    if not paths:
        print(__doc__.strip())
        return 3
    directories = {}
    for path in paths:
        directory = os.path.dirname(path) or "."
        directories.setdefault(directory, os.stat(directory).st_dev)
        copy(path, path + ".tmp")
    # One directory of each file system: syncfs flushes the whole of it.
    file_systems = {}
    for directory, device in directories.items():
        file_systems.setdefault(device, directory)
    for directory in file_systems.values():
        fsync_dir(directory, syncfs)
    for path in paths:
        os.rename(path + ".tmp", path)
    for directory in directories:
        fsync_dir(directory, os.fsync)
    return 0


if __name__ == "__main__":
    sys.exit(main())
