#!/usr/bin/python3
"""kestovar-scan.exe under Wine proposes, applies and undoes renames on a tree whose names
differ only in case: the new names are compared as Windows compares them, each rename takes
the entry it was proposed for (by its file ID), and undo gives back the same tree.

    windows_fix_test.py KESTOVAR_SCAN_EXE
"""

import csv
import io
import os
import shutil
import tempfile
import unittest

import wine_console
from wine_console import run, win


def manifest(top):
    out = {}
    for root, dirs, files in os.walk(top):
        for n in dirs + files:
            p = os.path.join(root, n)
            out[os.path.relpath(p, top)] = os.lstat(p).st_ino
    return out


class CaseTwins(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-wfix-", dir="/tmp")
        self.tree = os.path.join(self.tmp, "tree")
        long_file = "minutes of the meeting of the whole board.txt"
        for twin in ("Data", "data"):  # the same name to Windows, two folders to Linux
            os.makedirs(os.path.join(self.tree, twin))
            with open(os.path.join(self.tree, twin, long_file), "w") as f:
                f.write(twin)
        os.makedirs(os.path.join(self.tree, "Quarterly Reports 2019 old", "x"))
        os.makedirs(os.path.join(self.tree, "QUARTERLY"))
        self.list = os.path.join(self.tmp, "renames.csv")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_propose_apply_undo(self):
        before = manifest(self.tree)
        limit = len(win(self.tree)) + 1 + 20
        p = run("-q", "--propose=" + win(self.list), str(limit), win(self.tree))
        self.assertEqual(p.returncode, 1, p.stderr)
        with open(self.list, encoding="utf-8-sig", newline="") as f:
            rows = [r for r in csv.DictReader(f) if r["what"] == "rename"]
        new = {r["path"][len(win(self.tree)) + 1:]: r["new name"] for r in rows}
        self.assertIn("Quarterly Reports 2019 old", new)
        self.assertIn("Data\\minutes of the meeting of the whole board.txt", new)
        self.assertIn("data\\minutes of the meeting of the whole board.txt", new)
        # No new name is a sibling's name to Windows, whatever its case.
        siblings = {n.casefold() for n in os.listdir(self.tree)}
        self.assertNotIn(new["Quarterly Reports 2019 old"].casefold(), siblings)
        self.assertTrue(all(r["volume serial"] and r["file id"] for r in rows))

        p = run("-q", "--apply=" + win(self.list), timeout=300)
        self.assertIn(p.returncode, (0, 1), p.stderr)
        after = manifest(self.tree)
        for twin in ("Data", "data"):
            # Each twin's file was renamed in its own folder, and kept its contents.
            renamed = new[twin + "\\minutes of the meeting of the whole board.txt"]
            with open(os.path.join(self.tree, twin, renamed)) as f:
                self.assertEqual(f.read(), twin)
        self.assertIn(new["Quarterly Reports 2019 old"], after)
        self.assertEqual(after["QUARTERLY"], before["QUARTERLY"])

        for _ in range(2):  # undo, and undo again: nothing more to do
            p = run("-q", "--undo=" + win(self.list) + ".journal", timeout=300)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(manifest(self.tree), before)


if __name__ == "__main__":
    wine_console.main()
