#!/usr/bin/env python3
"""Trees whose paths are far longer than PATH_MAX, for the window's long-line benchmarks.

    make_long_lines.py wide  DIR [LENGTH [FILES]]  a chain of 250-character folders about
                                                  LENGTH characters deep (default 40000) with
                                                  FILES files at its bottom (default 41)
    make_long_lines.py deep  DIR [DEPTH]           a chain of DEPTH one-letter folders (20000)

Prints the threshold above which exactly the files at the bottom (wide) or every entry (deep,
0) are hits. Paths pass PATH_MAX, so every level is made relative to its parent's descriptor.
"""
import os
import sys

NAME = 250


def chain(top, names):
    """Makes the folders `names` one inside the other under top; returns the bottom's fd."""
    os.makedirs(top, exist_ok=True)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for name in names:
        try:
            os.mkdir(name, dir_fd=fd)
        except FileExistsError:
            pass
        child = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = child
    return fd


def main():
    kind, top = sys.argv[1], os.path.abspath(sys.argv[2])
    if kind == "wide":
        length = int(sys.argv[3]) if len(sys.argv) > 3 else 40000
        files = int(sys.argv[4]) if len(sys.argv) > 4 else 41
        levels = max(1, (length - len(top) - NAME) // (NAME + 1))
        names = ["%03d_%s" % (i, "f" * (NAME - 4)) for i in range(levels)]
        fd = chain(top, names)
        for i in range(files):
            name = ("%06d_" % i) + "x" * (NAME - 7)
            os.close(os.open(name, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=fd))
        os.close(fd)
        print(len(top) + levels * (NAME + 1))
    elif kind == "deep":
        depth = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
        os.close(chain(top, ["d"] * depth))
        print(0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
