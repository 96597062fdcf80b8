#!/usr/bin/env python3
"""The record that starts every --json list, run by run: what it says of the run (label, host,
operands, threshold or rules and maps, times, counts, what each pattern and -x left out, the
folders that could not be read and why), that its rules read back as the same run, --label in
the CSV, the HTML summary's left-out folders, and the baseline's check of the header. Every
list is validated against the schema file (scan_json.py).

    json_header_test.py KESTOVAR_SCAN
"""
import base64
import csv
import datetime
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

from scan_json import read_json_list

SCAN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, LC_ALL="C.UTF-8")
NOBODY = 65534


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "w").close()


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Tree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-header-")
        os.chmod(self.tmp, 0o755)
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.out)
        os.chmod(self.out, 0o777)
        os.chdir(self.tmp)
        # A copy where nobody may run it: the build tree may lie where nobody cannot reach.
        self.scan = os.path.join(self.tmp, "kestovar-scan")
        shutil.copy(SCAN, self.scan)

    def tearDown(self):
        os.chdir("/")
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(self.tmp)

    def run_scan(self, args, nobody=False, **kw):
        return subprocess.run([self.scan] + args, capture_output=True, timeout=120, env=ENV,
                              preexec_fn=drop_to_nobody if nobody else None, **kw)

    def saved_list(self, name="scan.jsonl"):
        with open(os.path.join(self.out, name), "rb") as f:
            return read_json_list(f.read())


class WhatTheHeaderSays(Tree):
    def make_share(self):
        touch("share/keep/report-of-the-year.txt")
        touch("share/node_modules/pkg/index.js")
        touch("share/app/node_modules/other/index.js")
        touch("share/cache.tmp")
        touch("share/locked/inner.txt")
        touch(b"share/bad\xff-name/inner.txt")
        os.chmod("share/locked", 0)
        os.chmod(b"share/bad\xff-name", 0)
        with open("patterns", "w") as f:
            f.write("# leftovers of an editor\n\n*.bak\n")

    def test_a_threshold_run_with_patterns_and_unreadable_folders(self):
        self.make_share()
        before = utc_now()
        # The threshold in Arabic-Indic digits with a leading zero: the header gives the number.
        r = self.run_scan(["--json=out/scan.jsonl", "--label=fs01, \"wave\" 2",
                           "--exclude=node_modules", "--exclude=*.tmp", "--exclude=nothing-here",
                           "--exclude-from=patterns", "\u0660\u0663", "share", "share/keep"],
                          nobody=True)
        after = utc_now()
        self.assertEqual(r.returncode, 2, r.stderr)  # folders that could not be read
        header, hits = self.saved_list()
        status = re.search(rb"(\d+) entries checked, (\d+) long paths found", r.stderr)
        self.assertIsNotNone(status, r.stderr)
        self.assertEqual(header["counts"], {"checked": int(status.group(1)),
                                            "hits": int(status.group(2)), "unreadable": 2,
                                            "left_out": 2})
        self.assertEqual((header["label"], header["host"], header["operands"], header["threshold"],
                          header["rules"], header["maps"], header["version"]),
                         ("fs01, \"wave\" 2", socket.gethostname(), ["share", "share/keep"], 3, [],
                          [], re.search(rb"\) (\S+)\n", self.run_scan(["--version"]).stdout)
                          .group(1).decode()))
        self.assertTrue(before <= header["started"] <= header["ended"] <= after,
                        (before, header["started"], header["ended"], after))
        # Every pattern in order, those that matched nothing too, and only folders counted.
        self.assertEqual(header["left_out"], [
            {"pattern": "node_modules", "folders": 2}, {"pattern": "*.tmp", "folders": 0},
            {"pattern": "nothing-here", "folders": 0}, {"pattern": "*.bak", "folders": 0}])
        unreadable = sorted((base64.b64decode(u["path_base64"]) if "path_base64" in u
                             else u["path"].encode(), u["path"], u["reason"])
                            for u in header["unreadable"])
        self.assertEqual(unreadable, [
            (b"share/bad\xff-name", "share/bad\ufffd-name", "Permission denied"),
            (b"share/locked", "share/locked", "Permission denied")])
        paths = [h["path"] for h in hits]
        self.assertNotIn("share/cache.tmp", paths)
        self.assertFalse([p for p in paths if "node_modules" in p], paths)
        self.assertEqual({h["path"] for h in hits if h.get("folder")},
                         {"share/keep", "share/app", "share/locked", "share/bad\ufffd-name"})

    def test_one_file_system_counts_the_mounts_it_did_not_enter(self):
        touch("share/data/report-of-the-year.txt")
        os.mkdir("share/mnt")
        # Beside folders enough to be listed ahead by other threads, which may then be the
        # ones to find the mount.
        for i in range(300):
            os.makedirs("share/wide/w%03d/mnt" % i)
        script = ('mount -t tmpfs none share/mnt && touch share/mnt/on-another-disk && '
                  'mount -t tmpfs none share/wide/w150/mnt && touch share/wide/w150/mnt/f && '
                  '"$0" -q -x --json=out/scan.jsonl --html=out/scan.html '
                  '--exclude=data "$@"')
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            self.scan, "3", "share"], capture_output=True, env=ENV, timeout=120)
        self.assertEqual(r.returncode, 1, r.stderr)
        header, hits = self.saved_list()
        self.assertEqual(header["left_out"], [{"pattern": "data", "folders": 1},
                                              {"pattern": "--one-file-system", "folders": 2}])
        self.assertEqual(header["counts"]["left_out"], 3)
        # The mount points are listed, as folders, and nothing beneath them.
        paths = [h["path"] for h in hits]
        self.assertEqual(len(hits), 2 + 2 * 300, paths[:5])
        self.assertIn({"path": "share/mnt", "length": 9, "folder": True}, hits)
        self.assertIn({"path": "share/wide/w150/mnt", "length": 19, "folder": True}, hits)
        self.assertFalse([p for p in paths if "/mnt/" in p], paths)
        with open(os.path.join(self.out, "scan.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertRegex(page, r'id="left-out-count"[^>]*>3<')
        rows = re.findall(r'<tr><th class="mono">([^<]*)</th><td>([^<]*)</td></tr>',
                          page[page.index('id="left-out"'):])
        self.assertEqual(rows[:2], [("data", "1 folder"), ("--one-file-system", "2 folders")])

    def test_the_html_summary_names_each_pattern(self):
        touch("share/node_modules/a/x.js")
        touch("share/b/node_modules/y.js")
        touch("share/b/old.tmp")
        r = self.run_scan(["-q", "--html=out/r.html", "--exclude=node_modules", "--exclude=*.tmp",
                           "--exclude=typo", "3", "share"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"--exclude=typo matched nothing", r.stderr)
        with open(os.path.join(self.out, "r.html"), encoding="utf-8") as f:
            page = f.read()
        self.assertRegex(page, r'id="left-out-count"[^>]*>2<')
        table = page[page.index('id="left-out"'):]
        table = table[:table.index("</table>")]
        self.assertEqual(re.findall(r'<th class="mono">([^<]*)</th><td>([^<]*)</td>', table),
                         [("node_modules", "2 folders"), ("*.tmp", "0 folders, 1 other entry"),
                          ("typo", "0 folders")])
        # A run that leaves nothing out has no such lines.
        r = self.run_scan(["-q", "--html=out/r2.html", "3", "share"])
        with open(os.path.join(self.out, "r2.html"), encoding="utf-8") as f:
            self.assertNotIn("left-out", f.read())

    def test_many_unreadable_folders_are_all_named_before_the_hits(self):
        # More than the spool's first megabyte of them, so that they go through its file.
        names = ["folder-%05d-%s" % (i, "u" * 90) for i in range(9000)]
        os.mkdir("share")
        for n in names:
            os.mkdir("share/" + n)
            os.chmod("share/" + n, 0)
        touch("share/a-file-that-is-long-enough")
        r = self.run_scan(["-q", "--json=out/scan.jsonl", "3", "share"], nobody=True)
        self.assertEqual(r.returncode, 2)
        header, hits = self.saved_list()
        self.assertGreater(os.path.getsize(os.path.join(self.out, "scan.jsonl")), 1 << 20)
        self.assertEqual(header["counts"]["unreadable"], len(names))
        self.assertEqual(sorted(u["path"] for u in header["unreadable"]),
                         sorted("share/" + n for n in names))
        self.assertEqual({u["reason"] for u in header["unreadable"]}, {"Permission denied"})
        self.assertEqual(len(hits), len(names) + 1)

    def test_json_to_standard_output_starts_with_the_header(self):
        touch("share/sub/file-with-a-long-name")
        r = self.run_scan(["--json=-", "--label=x", "3", "share"])
        self.assertEqual(r.returncode, 1, r.stderr)
        header, hits = read_json_list(r.stdout)  # nothing but the list: no listing lines
        self.assertEqual((header["label"], [h["path"] for h in hits]),
                         ("x", ["share/sub", "share/sub/file-with-a-long-name"]))


class RulesReadBack(Tree):
    def test_the_rules_and_maps_of_the_header_give_the_same_run_again(self):
        for name in ["CON", "a:b", "trail.", "~lock", "x" * 30 + ".bak", "fine", "d/e=f,g"]:
            touch("share/sub/" + name)
        rules = ["--target=windows", "--target=sharepoint", "--max-path=30/25:utf16",
                 "--max-name=12:nfd-bytes", "--forbid-chars=,= ", "--refuse-names=CON,*.bak",
                 "--no-start=~", "--no-end=. ", "--max-path=40",
                 # TO holds "=" itself: only the first one splits.
                 "--map=share=https://contoso.sharepoint.com/sites/hr/Shared%20Documents/a=b"]
        r = self.run_scan(["-q", "--json=out/first.jsonl"] + rules + ["share"])
        self.assertEqual(r.returncode, 1, r.stderr)
        header, hits = self.saved_list("first.jsonl")
        self.assertEqual(header["threshold"], None)
        self.assertEqual(header["rules"], rules[:-1])
        self.assertEqual(header["maps"], [{"from": "share", "to": "https://contoso.sharepoint.com"
                                           "/sites/hr/Shared%20Documents/a=b"}])
        self.assertGreater(len(hits), 5)
        again = header["rules"] + ["--map=%s=%s" % (m["from"], m["to"]) for m in header["maps"]]
        r = self.run_scan(["-q", "--json=-"] + again + header["operands"])
        self.assertEqual(r.returncode, 1, r.stderr)
        header2, hits2 = read_json_list(r.stdout)
        self.assertEqual(hits2, hits)
        for key in ("rules", "maps", "operands", "threshold"):
            self.assertEqual(header2[key], header[key])


class Label(Tree):
    def test_the_label_is_the_last_column_of_every_csv_row(self):
        touch("share/sub/a:very-long-name-here")
        for label, field in [("fs01", "fs01"), ('wave 2, "east"', '"wave 2, ""east"""'),
                             ("Zürich \u4e2d", "Zürich \u4e2d")]:
            for run in (["3"], ["--target=windows", "--max-path=3"]):
                with self.subTest(label=label, run=run):
                    r = self.run_scan(["-q", "--csv=out/l.csv", "--label=" + label] + run
                                      + ["share"])
                    self.assertEqual(r.returncode, 1, r.stderr)
                    with open(os.path.join(self.out, "l.csv"), "rb") as f:
                        data = f.read()
                    rows = data[3:].decode("utf-8").split("\r\n")
                    self.assertEqual(rows[-1], "")
                    self.assertTrue(rows[0].endswith(",label"), rows[0])
                    self.assertTrue(all(row.endswith("," + field) for row in rows[1:-1]), rows)
                    table = list(csv.DictReader(io.StringIO(data[3:].decode(), newline="")))
                    self.assertGreaterEqual(len(table), 2)
                    self.assertEqual({row["label"] for row in table}, {label})
                    self.assertEqual(list(table[0])[-1], "label")
        # Without it the CSV has no such column.
        r = self.run_scan(["-q", "--csv=out/l.csv", "3", "share"])
        with open(os.path.join(self.out, "l.csv"), "rb") as f:
            self.assertEqual(f.read().split(b"\r\n")[0], b"\xef\xbb\xbfpath,length")

    def test_a_blank_label_is_a_usage_error(self):
        os.mkdir("share")
        for label in ("", " ", "\t"):
            r = self.run_scan(["--label=" + label, "--json=out/x.jsonl", "3", "share"])
            self.assertEqual((r.returncode, r.stderr),
                             (2, b"kestovar-scan: --label needs a text: the name its lists give "
                                 b"this run\nTry 'kestovar-scan --help' for more information.\n"))
            self.assertFalse(os.path.exists(os.path.join(self.out, "x.jsonl")))


class Baseline(Tree):
    def test_the_baseline_checks_the_header(self):
        touch("share/one-long-name")
        touch("share/two-long-name")
        r = self.run_scan(["-q", "--json=out/before.jsonl", "3", "share"])
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(os.path.join(self.out, "before.jsonl"), "rb") as f:
            saved = f.read()
        header_line, hit_lines = saved.split(b"\n", 1)
        cases = [
            ("its own list", saved, 0, b"0 new, 2 found before too, 0 gone since the baseline."),
            ("no header, as lists from before had", hit_lines, 0, b"0 new, 2 found before too"),
            ("another schema", header_line.replace(b"kestovar-scan/1", b"kestovar-scan/2") + b"\n"
             + hit_lines, 2, b"base.jsonl: line 1 is a header record of schema "
                             b"'kestovar-scan/2', not of kestovar-scan/1"),
            ("no schema", header_line.replace(b'"schema":"kestovar-scan/1",', b"") + b"\n"
             + hit_lines, 2, b"line 1 is a header record without a schema"),
            ("a header in the middle", hit_lines + header_line + b"\n", 2,
             b"line 3 is no JSON object with a path"),
        ]
        for what, data, code, message in cases:
            with self.subTest(what):
                with open("base.jsonl", "wb") as f:
                    f.write(data)
                r = self.run_scan(["--baseline=base.jsonl", "3", "share"])
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
