#!/usr/bin/python3
"""Runs kestovar-scan.exe under Wine with rules: UTF-16 and UTF-8 counts of Windows' own names,
the folder limit of a real folder, a SharePoint map, and the CSV and JSON Lines read back.

    windows_cli_rules_test.py KESTOVAR_SCAN_EXE

Wine maps Z: to the root of this machine, so a tree under /tmp is Z:\\tmp\\... to the program.
"""

import csv
import io
import os
import shutil
import sys
import tempfile
import unittest

import wine_console
from wine_console import run, win

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from scan_json import read_json_list  # noqa: E402


class RulesUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-wrules-", dir="/tmp")
        cls.root = os.path.join(cls.tmp, "tree")
        os.makedirs(cls.root)
        cls.base = len(win(cls.root)) + 1  # the root and its backslash, in UTF-16 units

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def setUp(self):
        for name in os.listdir(self.root):
            p = os.path.join(self.root, name)
            shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)

    def lines(self, p):
        self.assertTrue(p.stdout.endswith(b"\r\n") or p.stdout == b"", p.stdout[-20:])
        return p.stdout.decode("utf-8").split("\r\n")[:-1]

    def test_units_of_windows_names(self):
        emoji = "\U0001F600" * 60  # 120 UTF-16 units, 240 UTF-8 bytes, 60 code points
        open(os.path.join(self.root, emoji), "w").close()
        p = run("-q", "--max-name=100:utf16", "--max-name=200:bytes", "--max-name=60", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(self.lines(p), [
            "%s\\%s (max-name: 120 UTF-16 units, limit 100, 20 over; max-name-2: 240 UTF-8 bytes, limit 200, 40 over)"
            % (win(self.root), emoji)])

    def test_windows_path_limits_for_a_file_and_a_folder(self):
        # A folder of 250 units breaks 247; a file of 259 passes and one of 260 breaks 259.
        os.mkdir(os.path.join(self.root, "d" * (250 - self.base)))
        open(os.path.join(self.root, "f" * (259 - self.base)), "w").close()
        open(os.path.join(self.root, "g" * (260 - self.base)), "w").close()
        p = run("-q", "--target=windows", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(sorted(self.lines(p)), sorted([
            "%s\\%s (windows-path: 250 UTF-16 units, limit 247, 3 over)" % (win(self.root), "d" * (250 - self.base)),
            "%s\\%s (windows-path: 260 UTF-16 units, limit 259, 1 over)" % (win(self.root), "g" * (260 - self.base)),
        ]))
        self.assertEqual(run("-q", "--target=linux", win(self.root)).returncode, 0)

    def test_map_csv_and_json(self):
        os.mkdir(os.path.join(self.root, "sub"))
        open(os.path.join(self.root, "sub", "~$report.docx"), "w").close()
        out = os.path.join(self.tmp, "out")
        lib = "https://contoso.sharepoint.com/sites/hr/Shared%20Documents/"
        p = run("-q", "--target=sharepoint", "--map", win(self.root) + "=" + lib, "--label=Z\u00fcrich",
                "--csv", win(out + ".csv"), "--json", win(out + ".jsonl"), "--txt", win(out + ".txt"),
                win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        path = win(self.root) + "\\sub\\~$report.docx"
        self.assertEqual(self.lines(p), [path + " (sharepoint-names: is ~$report.docx)"])
        with open(out + ".csv", "rb") as f:
            data = f.read()
        rows = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        self.assertEqual(rows, [["path", "rule", "unit", "length", "limit", "over", "detail", "counted_path",
                                 "label"],
                                [path, "sharepoint-names", "", "1", "0", "1", "~$report.docx",
                                 "sites/hr/Shared Documents/sub/~$report.docx", "Z\u00fcrich"]])
        # The text report: the ANSI code page and CR LF, as the threshold run's.
        with open(out + ".txt", "rb") as f:
            text = f.read().decode("cp1252")
        self.assertTrue(text.startswith("There was 1 path that breaks a rule of sharepoint.\r\nThe rules checked:\r\n"), text[:200])
        self.assertIn("\r\nPaths under %s were counted as under sites/hr/Shared Documents.\r\n" % win(self.root), text)
        self.assertTrue(text.endswith("\r\n\r\n%s | sharepoint-names: is ~$report.docx | counted as sites/hr/Shared Documents/sub/~$report.docx\r\n" % path), text[-300:])
        with open(out + ".jsonl", "rb") as f:
            header, objects = read_json_list(f.read())
        self.assertEqual((header["label"], header["operands"], header["rules"], header["maps"]),
                         ("Z\u00fcrich", [win(self.root)], ["--target=sharepoint"],
                          [{"from": win(self.root), "to": lib}]))
        self.assertTrue(header["host"])
        self.assertEqual(objects, [{"path": path, "counted_path": "sites/hr/Shared Documents/sub/~$report.docx",
                                    "breaks": [{"rule": "sharepoint-names", "target": "sharepoint", "length": 1,
                                                "limit": 0, "over": 1, "detail": "~$report.docx"}]}])


if __name__ == "__main__":
    wine_console.main()
