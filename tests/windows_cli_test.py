#!/usr/bin/python3
"""Runs kestovar-scan.exe under Wine on a small tree: the listing in UTF-8 with CR LF and
backslashes, NUL-separated paths, the exit statuses, and a text report in the ANSI code page.

    windows_cli_test.py KESTOVAR_SCAN_EXE

Wine maps Z: to the root of this machine, so a tree under /tmp is Z:\\tmp\\... to the program.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

EXE = None


def win(path):
    return "Z:" + path.replace("/", "\\")


def run(*args):
    return subprocess.run(["wine", EXE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)


class ConsoleProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One folder and one file at each level, so the order is the walk's alone: directory
        # entries first, then the rest, then the tree of the folder.
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-wcli-", dir="/tmp")
        cls.root = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(cls.root, "sub"))
        open(os.path.join(cls.root, "a.txt"), "w").close()
        open(os.path.join(cls.root, "sub", "caf\u00e9 \u20ac.txt"), "w").close()
        r = win(cls.root)
        cls.paths = [r + "\\sub", r + "\\a.txt", r + "\\sub\\caf\u00e9 \u20ac.txt"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def test_listing_is_utf8_with_cr_lf_and_exit_1(self):
        p = run("-q", "0", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        expected = "".join("%s (%d characters)\r\n" % (path, len(path)) for path in self.paths)
        self.assertEqual(p.stdout, expected.encode("utf-8"))
        self.assertEqual(p.stderr, b"")

    def test_null_separated_paths(self):
        p = run("-q", "-0", "0", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stdout, "".join(path + "\0" for path in self.paths).encode("utf-8"))

    def test_nothing_found_is_0_and_the_status_goes_to_stderr(self):
        p = run("999", win(self.root))
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"")
        self.assertIn(b"Scan complete: 3 entries checked, 0 long paths found in ", p.stderr)

    def test_trouble_is_2(self):
        bad = run("12a", win(self.root))
        self.assertEqual(bad.returncode, 2)
        self.assertIn(b"kestovar-scan: Please enter a valid path length threshold.", bad.stderr)
        missing = win(os.path.join(self.tmp, "missing"))
        p = run("-q", "0", missing, win(self.root))
        self.assertEqual(p.returncode, 2)
        self.assertIn(("kestovar-scan: %s: " % missing).encode("utf-8"), p.stderr)
        self.assertEqual(p.stdout.count(b"\r\n"), 3)  # the scan went on

    def test_text_report_is_in_the_ansi_code_page_with_cr_lf(self):
        report = os.path.join(self.tmp, "r.txt")
        p = run("-q", "--txt", win(report), "0", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        with open(report, "rb") as f:
            data = f.read()
        rows = "".join("%s | %d\r\n" % (path, len(path)) for path in self.paths)
        expected = ("There were 3 paths longer than 0.\r\n"
                    "The following is the list of these paths:\r\n\r\n" + rows)
        self.assertEqual(data, expected.encode("cp1252"))


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main()
