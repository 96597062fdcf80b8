#!/usr/bin/python3
"""kestovar-scan.exe under Wine reading an NTFS image through the same reader as on Linux, and
--walk=auto falling back to the listing where the volume cannot be read (no raw device here).

    windows_ntfs_test.py KESTOVAR_SCAN_EXE DATA_DIR

DATA_DIR holds ntfs_seed.img.xz and ntfs_seed.expected, the Linux program's lines for it.
"""

import lzma
import os
import shutil
import sys
import tempfile
import unittest

import wine_console
from wine_console import run, win

DATA = sys.argv.pop(2)


class NtfsUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-wntfs-", dir="/tmp")
        cls.image = os.path.join(cls.tmp, "seed.img")
        with lzma.open(os.path.join(DATA, "ntfs_seed.img.xz")) as src, open(cls.image, "wb") as dst:
            shutil.copyfileobj(src, dst)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_an_image_reads_as_on_linux(self):
        with open(os.path.join(DATA, "ntfs_seed.expected"), encoding="utf-8") as f:
            linux = f.read().splitlines()
        # The same names, joined by the Windows separator to a Windows operand.
        expected = "".join(line.replace("/", "\\") + "\r\n" for line in linux).encode()
        p = run("-q", "--ntfs-image=" + win(self.image), "0", "\\")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stdout, expected)
        p = run("-q", "--ntfs-image=" + win(self.image), "100", "\\f\\uni")
        self.assertEqual(p.stdout, b"".join(l for l in expected.splitlines(True)
                                            if l.startswith(b"\\f\\uni\\") and
                                            int(l.rsplit(b"(", 1)[1].split()[0]) > 100))

    def test_auto_lists_where_the_volume_cannot_be_read(self):
        tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(tree, "a", "b"))
        open(os.path.join(tree, "a", "b", "file"), "w").close()
        listed = run("-q", "--walk=list", "0", win(tree))
        self.assertEqual(listed.returncode, 1, listed.stderr)
        self.assertEqual(listed.stdout.count(b"\r\n"), 3)
        auto = run("-q", "--verbose", "0", win(tree))
        self.assertEqual((auto.returncode, auto.stdout), (1, listed.stdout))
        self.assertIn(b"kestovar-scan: %s: listing folder by folder: " % win(tree).encode(),
                      auto.stderr)
        # Without --verbose the program says nothing of it (Wine may say something of its own).
        self.assertNotIn(b"kestovar-scan", run("-q", "0", win(tree)).stderr)
        only = run("-q", "--walk=mft", "0", win(tree))
        self.assertEqual((only.returncode, only.stdout), (2, b""), only.stderr)


if __name__ == "__main__":
    wine_console.main(verbosity=2)
