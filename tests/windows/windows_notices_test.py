#!/usr/bin/python3
"""Every part that the linker put into the Windows programs is credited in
THIRD-PARTY-NOTICES.txt. The linker's map of each program (PROGRAM.exe.map, written beside it)
names every object it loaded and every archive it took a member from; each of those is traced
to the part it belongs to (by the prefix of the cached static Qt or of zlib and libzip, or by
the Debian package that holds the file), and each part must have its texts in the notices. A
file of no known part fails the test, so a library added to the link needs its notice before
it ships; and a library listed that is no longer linked in fails too.

    windows_notices_test.py NOTICES QT_PREFIX DEPS_PREFIX PROGRAM.exe.map...
"""

import os
import re
import subprocess
import sys

# What the notices must say for each part: its entry in the list and its licence's text (or
# the heading of the copyright file that holds it).
REQUIRED = {
    "Qt": ["- Qt ", "Qt: Debian's copyright file for qtbase-opensource-src", "LGPL-3.0.txt"],
    "zlib": ["- zlib ", "zlib: Debian's copyright file for zlib"],
    "libzip": ["- libzip ", "libzip: Debian's copyright file for libzip"],
    "winpthreads": ["- winpthreads ", "Files: mingw-w64-libraries/winpthreads/*",
                    "License: BSD-3-clause-Lockless", "License: expat\r\n Permission is hereby"],
    "mingw-w64 runtime": [
        "- the mingw-w64 ", "C runtime",
        "mingw-w64 (winpthreads and the C runtime): Debian's copyright file for mingw-w64",
        "License: ZPL-2.1"],
    "libgcc": ["libgcc (with libgcc_eh, crtbegin.o and crtend.o)",
               "GCC (libgcc and libstdc++): Debian's copyright file for gcc-mingw-w64",
               "GCC RUNTIME LIBRARY EXCEPTION\r\n\r\nVersion 3.1"],
    "libstdc++": ["and libstdc++, the C++ standard library",
                  "GCC (libgcc and libstdc++): Debian's copyright file for gcc-mingw-w64",
                  "GCC RUNTIME LIBRARY EXCEPTION\r\n\r\nVersion 3.1"],
}


class Failure(Exception):
    pass


def linked_files(map_file):
    """The files the link took something from: the archives of the members it included, and
    the objects it loaded. Paths of the project's own files are relative to the build."""
    with open(map_file, errors="replace") as f:
        text = f.read()
    head, found, _ = text.partition("\nDiscarded input sections")
    if not found or "Archive member included" not in head:
        raise Failure("%s is not a GNU ld map" % map_file)
    files = set()
    for line in head.splitlines():
        member = re.match(r"^(\S.*?\.a)\(.*\)$", line)
        if member:
            files.add(member.group(1))
    for line in text.splitlines():
        if line.startswith("LOAD ") and not line.endswith(".a") and line != "LOAD dll stuff":
            files.add(line[5:].strip())
    return {os.path.normpath(f) for f in files}


def debian_source(path):
    """The Debian source package of the binary package that holds path, or None."""
    r = subprocess.run(["dpkg", "-S", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    if r.returncode != 0:
        return None
    package = r.stdout.split(":")[0]
    return subprocess.run(["dpkg-query", "-W", "-f=${source:Package}", package], check=True,
                          stdout=subprocess.PIPE, text=True).stdout.strip()


def part_of(path, qt_prefix, deps_prefix):
    name = os.path.basename(path)
    if not os.path.isabs(path):
        return "Kestovar"
    if path.startswith(qt_prefix + os.sep):
        return "Qt"
    if path.startswith(deps_prefix + os.sep):
        return {"libz.a": "zlib", "libzip.a": "libzip"}.get(name)
    source = debian_source(path)
    if source == "mingw-w64":
        return "winpthreads" if name in ("libwinpthread.a", "libpthread.a") else \
            "mingw-w64 runtime"
    if source == "gcc-mingw-w64":
        return "libstdc++" if name.startswith("libstdc++") else "libgcc"
    return None


def main():
    notices_file, qt_prefix, deps_prefix = sys.argv[1:4]
    maps = sys.argv[4:]
    qt_prefix, deps_prefix = os.path.realpath(qt_prefix), os.path.realpath(deps_prefix)
    try:
        with open(notices_file, "rb") as f:
            notices = f.read().decode("utf-8")
        parts = {}
        for map_file in maps:
            for path in linked_files(map_file):
                part = part_of(path, qt_prefix, deps_prefix)
                if part is None:
                    raise Failure("%s: %s is linked in, and no notice is known for it"
                                  % (map_file, path))
                parts.setdefault(part, set()).add(os.path.basename(path))
        # The parts that a static MinGW program with Qt always has: if one is missing, the
        # map was not read right.
        for part in ("Qt", "winpthreads", "mingw-w64 runtime", "libgcc", "libstdc++"):
            if part not in parts:
                raise Failure("no %s found in the maps: %r" % (part, sorted(parts)))
        for part, files in sorted(parts.items()):
            for text in REQUIRED.get(part, []):
                if text not in notices:
                    raise Failure("%s (%s) is linked in, but the notices lack %r"
                                  % (part, ", ".join(sorted(files)[:4]), text))
        # And the other way round: a library listed in the notices that no longer goes into
        # the programs would be a stale claim about what they contain.
        for part, texts in sorted(REQUIRED.items()):
            if part not in parts and texts[0].startswith("- ") and texts[0] in notices:
                raise Failure("the notices list %s, which is not linked in" % part)
        print("windows notices: %s credited" % ", ".join(
            "%s (%d files)" % (p, len(f)) for p, f in sorted(parts.items()) if p != "Kestovar"))
        return 0
    except (Failure, OSError, subprocess.CalledProcessError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
