#!/usr/bin/env python3
"""kestovar-scan --plan and --baseline as a subprocess, on real trees: the plan against a rename
and recount done here, the baseline across trees changed between two runs.

    cli_plan_test.py KESTOVAR_SCAN
"""
import csv
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from scan_json import read_json_list

SCAN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def shown(raw):
    return re.sub("[\udc80-\udcff]", "\ufffd", raw.decode("utf-8", "surrogateescape"))


def run(args):
    return subprocess.run([SCAN] + args, capture_output=True, timeout=300, env=ENV)


def walk_hits(top, threshold):
    """Every entry beneath top longer than threshold, in the walk's order."""
    hits = []

    def visit(root):
        entries = list(os.scandir(root))
        dirs = [e for e in entries if e.is_dir(follow_symlinks=True)]
        rest = [e for e in entries if not e.is_dir(follow_symlinks=True)]
        for e in dirs + rest:
            if len(shown(root + b"/" + e.name)) > threshold:
                hits.append(root + b"/" + e.name)
        for e in dirs:
            if not e.is_symlink():
                visit(root + b"/" + e.name)

    visit(top)
    return hits


def touch(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()


class Tree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-plan-").encode()
        self.top = self.tmp + b"/share"

    def tearDown(self):
        shutil.rmtree(self.tmp)


class Plan(Tree):
    def make(self):
        t = self.top
        for p in [b"/Finance department archive/2019 budgets/q1-summary-final.xlsx",
                  b"/Finance department archive/2019 budgets/q2-summary-final.xlsx",
                  b"/Finance department archive/2020/plan-with-a-long-name.docx",
                  b"/Finance department archive/x/" + b"y" * 70,
                  b"/HR/Personnel files \xc3\xa9t\xc3\xa9/contract-of-employment.pdf",
                  b"/HR/Personnel files \xc3\xa9t\xc3\xa9/bad\xff-name-of-a-scanned-form.pdf",
                  b"/short.txt"]:
            touch(t + p)

    def test_plan_lines_match_a_rename_and_recount(self):
        self.make()
        threshold = 60
        hits = walk_hits(self.top, threshold)
        self.assertGreater(len(hits), 4)
        r = run(["-q", "--plan", str(threshold), self.top])
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.decode().split("\n")
        self.assertEqual(lines[0], "rank\tfixes\tbeneath\tunfixable\tlose (characters)\tfolder")
        self.assertEqual(lines[-1], "")
        rows = [l.split("\t") for l in lines[1:-1]]
        self.assertEqual([int(r[0]) for r in rows], list(range(1, len(rows) + 1)))

        # Every folder above a hit, and every folder that is one, once; the figures as a
        # rename and a recount give them, the folder's own path among its hits.
        folders = {}
        for h in hits:
            parts = h[len(self.top) + 1:].split(b"/")
            for d in range(1, len(parts) + (1 if os.path.isdir(h) else 0)):
                folders[self.top + b"/" + b"/".join(parts[:d])] = None
        self.assertTrue(any(os.path.isdir(h) for h in hits))
        self.assertEqual(sorted(r[-1] for r in rows), sorted(shown(f) for f in folders))
        fixed = set()
        for rank, fixes, beneath, unfixable, lose, folder in rows:
            raw = next(f for f in folders if shown(f) == folder)
            below = [h for h in hits if h == raw or h.startswith(raw + b"/")]
            self.assertEqual(int(beneath), len(below), folder)
            name = raw.rsplit(b"/", 1)[1]
            # Renamed to one character, then to its length less `lose`.
            def left_after(new_name):
                renamed = raw.rsplit(b"/", 1)[0] + b"/" + new_name
                return {h for h in below if len(shown(renamed + h[len(raw):])) > threshold}
            unfixed = left_after(b"a")
            self.assertEqual(int(unfixable), len(unfixed), folder)
            fixable = set(below) - unfixed
            if fixable:
                keep = len(shown(name)) - int(lose)
                self.assertEqual(left_after(b"a" * keep), unfixed, folder)
                self.assertNotEqual(left_after(b"a" * (keep + 1)), unfixed, folder)
            self.assertEqual(int(fixes), len(fixable - fixed), folder)
            fixed |= fixable
        # The first folder fixes the most.
        self.assertEqual(rows[0][-1], shown(self.top + b"/Finance department archive"))

    def test_a_folder_that_is_a_hit_is_counted_in_its_own_row(self):
        # mkdir -p c/aaaaaaaaaa; touch c/aaaaaaaaaa/f: cutting 3 fixes both; an empty long
        # folder is a row of its own.
        os.makedirs(self.tmp + b"/c/aaaaaaaaaa")
        os.makedirs(self.tmp + b"/c/bbbbbbbbbbbbb")
        touch(self.tmp + b"/c/aaaaaaaaaa/f")
        r = subprocess.run([SCAN, "-q", "--plan", "11", "c"], capture_output=True, timeout=60,
                           env=ENV, cwd=self.tmp)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.decode().split("\n")[1:], [
            "1\t2\t2\t0\t3\tc/aaaaaaaaaa", "2\t1\t1\t0\t4\tc/bbbbbbbbbbbbb", ""])
        # The same in a rules run, where the walk tells the plan which hits are folders.
        r = subprocess.run([SCAN, "-q", "--plan", "--max-path=11", "c"], capture_output=True, timeout=60,
                           env=ENV, cwd=self.tmp)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout.decode().split("\n")[1:], [
            "1\t2\t2\t0\t3\tc/aaaaaaaaaa", "2\t1\t1\t0\t4\tc/bbbbbbbbbbbbb", ""])

    def test_a_map_leaves_out_the_folders_that_hold_from(self):
        # Counted from T: renaming share or HR changes nothing counted; projects does.
        touch(self.top + b"/HR/projects/" + b"n" * 30)
        r = run(["-q", "--plan", "--max-path=35", "--map=%s=T" % (self.top + b"/HR").decode(), self.tmp])
        self.assertEqual(r.returncode, 1, r.stderr)
        rows = [l.split("\t") for l in r.stdout.decode().split("\n")[1:-1]]
        self.assertEqual([(row[1], row[-1]) for row in rows], [("1", (self.top + b"/HR/projects").decode())])

    def test_plan_with_nothing_long_is_a_header_and_exit_0(self):
        self.make()
        r = run(["-q", "--plan", "500", self.top])
        self.assertEqual((r.returncode, r.stdout.count(b"\n")), (0, 1))

    def test_reports_are_saved_beside_the_plan(self):
        self.make()
        r = run(["-q", "--plan", "--csv", self.tmp + b"/l.csv", "60", self.top])
        self.assertEqual(r.returncode, 1)
        with open(self.tmp + b"/l.csv", encoding="utf-8-sig", newline="") as f:
            self.assertEqual(len(list(csv.reader(f))) - 1, len(walk_hits(self.top, 60)))


class Baseline(Tree):
    def listing(self, args):
        r = run(args)
        lines = r.stdout.decode().splitlines()
        marks = {}
        for l in lines:
            mark, rest = l.split(" ", 1)
            marks.setdefault(mark, []).append(re.sub(r" \(\d+ characters\)$", "", rest))
        return r, marks

    def test_added_removed_and_renamed_entries_between_two_runs(self):
        t = self.top
        for p in [b"/keep/a-long-file-name-number-one", b"/keep/bad\xfe\xffname-long-enough-x",
                  b"/gone/a-long-file-name-that-goes", b"/move/a-long-file-name-renamed-x"]:
            touch(t + p)
        base = self.tmp + b"/before.csv"
        first = run(["-q", "--csv", base, "20", t])
        self.assertEqual(first.returncode, 1)
        shutil.rmtree(t + b"/gone")
        os.rename(t + b"/move/a-long-file-name-renamed-x", t + b"/move/a-long-file-name-renamed-y")
        touch(t + b"/keep/a-long-file-name-just-added")

        r, marks = self.listing(["--baseline", base, "20", t])
        self.assertEqual(r.returncode, 1)
        top = shown(t)
        self.assertEqual(sorted(marks["new"]), sorted([
            top + "/keep/a-long-file-name-just-added", top + "/move/a-long-file-name-renamed-y"]))
        # The folders themselves and the invalid name are found before too.
        self.assertIn(top + "/keep/bad\ufffd\ufffdname-long-enough-x", marks["old"])
        self.assertEqual(len(marks["old"]) + len(marks["new"]), len(walk_hits(t, 20)))
        # Gone: the folder "gone", its file, and the old name of the renamed file.
        self.assertIn(b"2 new, %d found before too, 3 gone since the baseline.\n" % len(marks["old"]),
                      r.stderr)

    def test_exit_status_is_1_only_for_new_hits(self):
        t = self.top
        touch(t + b"/dir/some-long-file-name.txt")
        base = self.tmp + b"/before.csv"
        run(["-q", "--csv", base, "10", t])
        rows = [
            (["-q", "--baseline", base, "10", t], 0),           # nothing new
            (["-q", "--baseline", base, "10", t, t], 1),        # the same paths twice: once is new
            (["-q", "--baseline", base, "500", t], 0),          # nothing long at all
            (["-q", "--baseline", self.tmp + b"/none.csv", "10", t], 2),
        ]
        for args, status in rows:
            r = run(args)
            self.assertEqual(r.returncode, status, (args, r.stderr))
        # -q leaves out the status line, not the counts, which a script reads.
        r = run(["-q", "--baseline", base, "10", t, t])
        self.assertEqual(r.stderr, b"2 new, 2 found before too, 0 gone since the baseline.\n")
        r = run(["-q", "--baseline", self.tmp + b"/none.csv", "10", t])
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"kestovar-scan: baseline: cannot open ", r.stderr)

    def test_a_baseline_that_fails_while_the_walk_runs_lists_nothing(self):
        """The baseline is read beside the walk: one that turns out unreadable far into it
        still ends the run with status 2 before a single line, and names the reason."""
        t = self.tmp + b"/share"
        for i in range(300):
            touch(t + b"/d%03d/some-long-file-name.txt" % i)
        base = self.tmp + b"/before.jsonl"
        with open(base, "wb") as f:
            for i in range(200000):
                f.write(b'{"path":"/elsewhere/%d","length":12}\n' % i)
            f.write(b"not a record\n")
        for args in (["10"], ["--max-path=10"], ["--plan", "10"]):
            r = run(["-q", "--baseline", base] + args + [t])
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertEqual(r.stdout, b"", args)
            self.assertIn(b"kestovar-scan: baseline: ", r.stderr)

    def test_baseline_files_read_as_they_are_written(self):
        """CSV with quotes, commas and line breaks in a path; JSON Lines with escapes."""
        t = self.top
        names = [b"with,comma-and-a-long-name", b'with"quote-and-a-long-name',
                 b"with\nbreak-and-a-long-name", "\u00e9t\u00e9 \U0001F600-long-name".encode()]
        for n in names:
            touch(t + b"/" + n)
        base = self.tmp + b"/before.csv"
        run(["-q", "--csv", base, "5", t])
        r = run(["-q", "--baseline", base, "5", t])
        self.assertEqual(r.returncode, 0, r.stdout)
        lines = [b'{"path": "%s/with,comma-and-a-long-name", "length": 40}' % t,
                 b'{"length": 9, "path": "%s/with\\"quote-and-a-long-name"}' % t,
                 b'{"path":"%s/with\\nbreak-and-a-long-name"}' % t,
                 b'{"path":"%s/\\u00e9t\\u00e9 \\ud83d\\ude00-long-name"}' % t, b""]
        with open(self.tmp + b"/before.jsonl", "wb") as f:
            f.write(b"\n".join(lines))
        r = run(["--baseline", self.tmp + b"/before.jsonl", "5", t])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"0 new, 4 found before too, 0 gone since the baseline.", r.stderr)
        with open(base, "rb") as f:
            cut = f.read()
        cut = cut[:cut.index(b'quote-and') + 5]  # inside the quoted field of the path with a quote
        for bad, reason in [
                (b"path,length\r\n", None),
                (b"name,length\r\nx,1\r\n", b"no path column in the header row: found 'name,length'"),
                (b'{"name": "x"}\n', b"line 1 is no JSON object with a path: found '{\"name\": \"x\"}'"),
                (b'{"path": "a"}\nnull\n', b"line 2 is no JSON object with a path: found 'null'"),
                (b"42\n", b"line 1 is no JSON object with a path: found '42'"),
                (b"null", b"line 1 is no JSON object with a path: found 'null'"),
                (b'path,length\r\n"/x/open quote,3\r\n', b"the file ends inside a quoted field, cut short"),
                (cut, b"the file ends inside a quoted field, cut short")]:
            with open(self.tmp + b"/bad", "wb") as f:
                f.write(bad)
            r = run(["-q", "--baseline", self.tmp + b"/bad", "5", t])
            self.assertEqual(r.returncode, 1 if reason is None else 2, (bad, r.stderr))
            if reason:
                self.assertIn(reason, r.stderr)

    def test_json_lines_keep_names_apart_that_show_alike(self):
        t = self.top
        touch(t + b"/names/bad\xfe-and-long-enough")
        base = self.tmp + b"/before.jsonl"
        self.assertEqual(run(["-q", "--json", base, "10", t]).returncode, 1)
        with open(base, "rb") as f:
            read_json_list(f.read())
        # Both names show as bad\ufffd-and-long-enough; only the first was there before.
        touch(t + b"/names/bad\xff-and-long-enough")
        r = run(["--baseline", base, "10", t])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"1 new, 2 found before too, 0 gone since the baseline.", r.stderr)
        os.remove(t + b"/names/bad\xfe-and-long-enough")
        r = run(["--baseline", base, "10", t])
        self.assertIn(b"1 new, 1 found before too, 1 gone since the baseline.", r.stderr)

    def test_a_rules_run_against_its_own_csv_and_json(self):
        t = self.top
        touch(t + b"/dir/a:b-with-a-long-enough-name.txt")
        touch(t + b"/dir/plain-with-a-long-enough-name.txt")
        rules = ["--max-path=30:utf16", "--forbid-chars=:"]
        for kind in ("csv", "json"):
            base = self.tmp + b"/before." + kind.encode()
            self.assertEqual(run(["-q", "--" + kind, base] + rules + [t]).returncode, 1)
            if kind == "json":
                with open(base, "rb") as f:
                    read_json_list(f.read())
            r = run(["--baseline", base] + rules + [t])
            self.assertEqual(r.returncode, 0, (kind, r.stdout, r.stderr))
            # One hit breaks both rules: its two CSV rows are one path.
            self.assertIn(b"0 new, 3 found before too, 0 gone since the baseline.", r.stderr)
            self.assertTrue(all(l.startswith(b"old ") for l in r.stdout.splitlines()))


class RulesPlan(Tree):
    def test_a_rules_run_gives_what_to_lose_in_each_rules_unit(self):
        t = self.top
        # "\u00e9" is 1 UTF-16 unit and 2 UTF-8 bytes; "\U0001F600" is 2 units and 4 bytes.
        folder = t + "/\u00e9\u00e9\u00e9 folder \U0001F600\U0001F600".encode()
        touch(folder + b"/x" * 1 + b"-a-file-with-a-name.txt")
        utf16 = lambda p: len(shown(p).encode("utf-16-le")) // 2
        path = folder + b"/x-a-file-with-a-name.txt"
        limits = (utf16(path) - 5, len(path) - 9)
        r = run(["-q", "--plan", "--max-path=%d:utf16" % limits[0], "--max-path=%d:bytes" % limits[1], t])
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertEqual(lines[0].split("\t"), [
            "rank", "fixes", "beneath", "unfixable", "lose max-path (UTF-16 units)",
            "lose max-path-2 (UTF-8 bytes)", "folder"])
        self.assertEqual(lines[1].split("\t"), ["1", "1", "1", "0", "5", "9", shown(folder)])


    def test_several_operands_each_hit_under_its_own_operand(self):
        """The rules' checker works in batches on other threads; the plan and the HTML page
        must still hear of each operand after every hit of the one before it: the same folders
        as the threshold run's plan, of which a path limit in code points is the same rule."""
        ops = []
        for n, name in enumerate([b"m1", b"m22", b"m333"]):
            top = self.top + b"/" + name
            ops.append(top)
            # Enough entries that each operand's hits fill several batches of the checker.
            for d in range(3):
                for i in range(3000 * (n + 1) // 3):
                    touch(top + b"/%s-sub%d/f%05d" % (name, d, i))
        threshold = run(["-q", "--plan", "30"] + ops)
        rules = run(["-q", "--plan", "--max-path=30"] + ops)
        self.assertEqual((threshold.returncode, rules.returncode), (1, 1), rules.stderr)
        header, *folders = rules.stdout.splitlines()
        self.assertEqual(header.replace(b"lose max-path", b"lose"),
                         threshold.stdout.splitlines()[0])
        self.assertEqual(folders, threshold.stdout.splitlines()[1:])
        self.assertEqual(len(folders), 9)
        for line in folders:
            folder = line.split(b"\t")[-1]
            self.assertTrue(os.path.isdir(folder), folder)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
