#!/usr/bin/python3
"""Runs kestovar-scan.exe under Wine for the plan, the baseline and the HTML report: the plan's
lines with backslashes and CR LF, each folder's figures against a rename and recount done here,
the marks against an earlier CSV and JSON Lines list of a changed tree, and the HTML report
opened in headless chromium like the Linux one.

    windows_plan_test.py KESTOVAR_SCAN_EXE

Wine maps Z: to the root of this machine, so a tree under /tmp is Z:\\tmp\\... to the program.
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from cdp_browser import Browser  # noqa: E402
import wine_console  # noqa: E402
from wine_console import win  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from scan_json import read_json_list  # noqa: E402

def run(*args):
    return wine_console.run(*args, timeout=180)


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()


def utf16(text):
    return len(text.encode("utf-16-le")) // 2


class PlanUnderWine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-wplan-", dir="/tmp")
        self.root = os.path.join(self.tmp, "share")
        self.files = ["Abteilung Einkauf \u00c4rger/Vertr\u00e4ge 2019/vertrag-lieferant-eins.pdf",
                      "Abteilung Einkauf \u00c4rger/Vertr\u00e4ge 2019/vertrag-lieferant-zwei.pdf",
                      "Abteilung Einkauf \u00c4rger/\U0001F600 Bilder/foto-vom-betriebsausflug.jpg",
                      "kurz/" + "x" * 60 + ".txt"]
        for f in self.files:
            touch(os.path.join(self.root, f))

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def hits(self, threshold, root=None):
        """The walk's hits as the program composes them, with their code-point lengths."""
        root = win(root or self.root)
        out = []
        for rel in sorted({"/".join(f.split("/")[:d]) for f in self.files
                           for d in range(1, f.count("/") + 2)}):
            path = root + "\\" + rel.replace("/", "\\")
            if len(path) > threshold:
                out.append(path)
        return out

    def test_plan_lines_and_figures(self):
        threshold = 75
        p = run("-q", "--plan", str(threshold), win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        text = p.stdout.decode("utf-8")
        self.assertTrue(text.endswith("\r\n"))
        rows = [l.split("\t") for l in text.split("\r\n")[:-1]]
        self.assertEqual(rows[0], ["rank", "fixes", "beneath", "unfixable", "lose (characters)",
                                   "folder"])
        hits = self.hits(threshold)
        top = win(self.root)
        folders = set()
        files = {top + "\\" + f.replace("/", "\\") for f in self.files}
        for h in hits:
            parts = h[len(top) + 1:].split("\\")
            # A folder that is a long path itself is a row of its own, its path among its hits.
            own = 0 if h in files else 1
            folders |= {top + "\\" + "\\".join(parts[:d]) for d in range(1, len(parts) + own)}
        self.assertEqual(sorted(r[-1] for r in rows[1:]), sorted(folders))
        for rank, fixes, beneath, unfixable, lose, folder in rows[1:]:
            below = [h for h in hits if h == folder or h.startswith(folder + "\\")]
            name = folder.rsplit("\\", 1)[1]
            self.assertEqual(int(beneath), len(below), folder)
            over = [len(h) - threshold for h in below]
            fixable = [o for o in over if o < len(name)]
            self.assertEqual(int(unfixable), len(below) - len(fixable), folder)
            self.assertEqual(int(lose), max(fixable, default=0), folder)
        self.assertEqual(rows[1][-1], win(self.root) + "\\Abteilung Einkauf \u00c4rger")

    def test_plan_of_a_rules_run_counts_utf16_units(self):
        # The emoji is one character but two UTF-16 units.
        pictures = win(self.root) + "\\Abteilung Einkauf \u00c4rger\\\U0001F600 Bilder"
        photo = pictures + "\\foto-vom-betriebsausflug.jpg"
        limit = utf16(photo) - 3
        p = run("-q", "--plan", "--max-path=%d:utf16" % limit, win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        rows = [l.split("\t") for l in p.stdout.decode("utf-8").split("\r\n")[:-1]]
        self.assertEqual(rows[0][4], "lose max-path (UTF-16 units)")
        row = next(r for r in rows if r[-1] == pictures)
        self.assertEqual(row[2:5], ["1", "0", "3"])

    def test_baseline_of_a_changed_tree(self):
        before_csv = os.path.join(self.tmp, "before.csv")
        before_json = os.path.join(self.tmp, "before.jsonl")
        self.assertEqual(run("-q", "--csv", win(before_csv), "40", win(self.root)).returncode, 1)
        self.assertEqual(run("-q", "--json", win(before_json), "40", win(self.root)).returncode, 1)
        with open(before_json, "rb") as f:
            header, hits = read_json_list(f.read())
        self.assertEqual((header["threshold"], header["operands"]), (40, [win(self.root)]))
        self.assertTrue(any(h.get("folder") for h in hits))
        os.rename(os.path.join(self.root, "kurz"), os.path.join(self.root, "kurz-neu"))
        for base in (before_csv, before_json):
            p = run("--baseline", win(base), "40", win(self.root))
            self.assertEqual(p.returncode, 1, p.stderr)
            lines = p.stdout.decode("utf-8").split("\r\n")[:-1]
            new = [l for l in lines if l.startswith("new ")]
            self.assertEqual(len(new), 2, lines)  # the renamed folder and its file
            self.assertTrue(all(l.startswith(("new ", "old ")) for l in lines))
            self.assertIn(b"2 new, %d found before too, 2 gone since the baseline." % (len(lines) - 2),
                          p.stderr)
        os.rename(os.path.join(self.root, "kurz-neu"), os.path.join(self.root, "kurz"))
        p = run("-q", "--baseline", win(before_csv), "40", win(self.root))
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_html_report_opens_in_chromium(self):
        report = os.path.join(self.tmp, "r.html")
        p = run("-q", "--html", win(report), "40", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        hits = self.hits(40)
        with Browser() as b:
            b.open(report)
            self.assertEqual(b.evaluate("document.getElementById('hits-total').textContent"),
                             str(len(hits)))
            shown = b.evaluate("[...document.querySelectorAll('#hits-table .r:not([hidden])')]"
                               ".map(r => r.lastChild.textContent)")
            self.assertEqual(sorted(shown), sorted(hits))
            folders = b.evaluate("[...document.querySelectorAll('#plan-table .r:not([hidden]) .path')]"
                                 ".map(e => e.textContent)")
            # Each folder here fixes only its own path; the one whose name loses least leads.
            self.assertEqual(folders[0], win(self.root) + "\\kurz")
            self.assertIn(win(self.root) + "\\Abteilung Einkauf \u00c4rger", folders)


if __name__ == "__main__":
    wine_console.main(verbosity=2)
