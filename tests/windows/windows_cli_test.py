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

import wine_console
from wine_console import run, win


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

    def test_saved_scans_read_back_as_the_live_run_listed_them(self):
        # Two saved scans of the tree (as --json writes them, header first), merged: the paths
        # come back as UTF-16 with their backslashes, each CSV row naming its scan.
        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                        "support"))
        import saved_scans
        records = [{"path": p, "length": len(p), **({"folder": True} if i == 0 else {})}
                   for i, p in enumerate(self.paths)]
        for label in ["one", "two"]:
            saved_scans.write(os.path.join(self.tmp, label + ".json"),
                              saved_scans.header(label, "WINHOST", [win(self.root)], threshold=0,
                                                 checked=3, hits=3), records)
        csv_path = os.path.join(self.tmp, "merged.csv")
        p = run("-q", "--from=" + win(os.path.join(self.tmp, "one.json")),
                "--from=" + win(os.path.join(self.tmp, "two.json")), "--csv=" + win(csv_path))
        self.assertEqual(p.returncode, 1, p.stderr)
        live = run("-q", "0", win(self.root))
        self.assertEqual(p.stdout, live.stdout * 2)
        with open(csv_path, "rb") as f:
            rows = f.read().decode("utf-8-sig").split("\r\n")
        self.assertEqual(rows[0], "path,length,label")
        self.assertEqual(rows[1:-1], ["%s,%d,%s" % (path, len(path), label)
                                      for label in ["one", "two"] for path in self.paths])

    def test_a_blank_folder_is_never_the_current_one(self):
        # Windows drops trailing spaces from a name, which would make " " the current folder.
        for operand, shown in [(" ", b"' '"), ("", b"''"), ("  ", b"'  '")]:
            p = run("-q", "0", operand, cwd=self.root)
            self.assertEqual(p.returncode, 2, p.stderr)
            self.assertEqual(p.stdout, b"")
            self.assertTrue(p.stderr.startswith(b"kestovar-scan: " + shown + b": "), p.stderr)
            self.assertEqual(p.stderr.count(b"\n"), 1, p.stderr)

    def test_two_reports_to_one_file_in_any_case_are_a_usage_error(self):
        report = win(os.path.join(self.tmp, "same.txt"))
        p = run("--txt", report, "--csv", report.upper(), "0", win(self.root))
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertEqual(p.stdout, b"")
        self.assertIn(("kestovar-scan: --txt=%s and --csv=%s name the same file"
                       % (report, report.upper())).encode("utf-8"), p.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "same.txt")))


class ExcludeIgnoresCase(unittest.TestCase):
    """On Windows a pattern names what the file system would take for the same name: case is
    ignored in Unicode, not only in ASCII, in a name pattern and in a path pattern alike."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-wexcl-", dir="/tmp")
        cls.root = os.path.join(cls.tmp, "tree")
        for d in ["\u00e4rchiv/2019", "Docs/\u00e9t\u00e9", "Docs/keep", "\u00c4rchive"]:
            os.makedirs(os.path.join(cls.root, d))
        for f in ["\u00e4rchiv/2019/a.doc", "Docs/\u00e9t\u00e9/b.doc", "Docs/keep/c.doc",
                  "Docs/\u03c3\u03bf\u03c6\u03af\u03b1.txt", "\u00c4rchive/d.doc"]:
            open(os.path.join(cls.root, f), "w").close()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def listed(self, *args):
        p = run(*args, "0", win(self.root))
        self.assertEqual(p.returncode, 1, p.stderr)
        prefix = win(self.root) + "\\"
        paths = [line.rsplit(" (", 1)[0] for line in p.stdout.decode("utf-8").split("\r\n")[:-1]]
        self.assertTrue(all(x.startswith(prefix) for x in paths), paths)
        return [x[len(prefix):] for x in paths], p.stderr.decode("utf-8").splitlines()

    def test_patterns_match_in_any_case(self):
        everything, _ = self.listed("-q")
        cases = [
            # pattern, what is gone with everything below it, the status line's addition
            ("\u00c4RCHIV", ["\u00e4rchiv"], " 1 folder left out (\u00c4RCHIV: 1)."),
            ("\u00e4RCHIVE", ["\u00c4rchive"], " 1 folder left out (\u00e4RCHIVE: 1)."),
            ("docs/\u00c9T\u00c9", ["Docs\\\u00e9t\u00e9"],
             " 1 folder left out (docs/\u00c9T\u00c9: 1)."),
            # (Wine's case tables leave the final sigma and the long s as they are, so the
            # names here hold neither.)
            ("\u03a3\u039f\u03a6\u038a\u0391.*", ["Docs\\\u03c3\u03bf\u03c6\u03af\u03b1.txt"],
             " 1 entry left out (\u03a3\u039f\u03a6\u038a\u0391.*: 1)."),
            ("[\u00c4]rch*/", ["\u00e4rchiv", "\u00c4rchive"],
             " 2 folders left out ([\u00c4]rch*/: 2)."),
        ]
        for pattern, gone, added in cases:
            with self.subTest(pattern=pattern):
                got, err = self.listed("--exclude=" + pattern)
                expected = [x for x in everything
                            if not any(x == g or x.startswith(g + "\\") for g in gone)]
                self.assertLess(len(expected), len(everything))
                self.assertEqual(got, expected)
                self.assertTrue(err[-1].endswith(added), err)
                self.assertFalse(any("matched nothing" in line for line in err), err)

    def test_another_letter_is_not_the_same_name(self):
        everything, _ = self.listed("-q")
        got, err = self.listed("--exclude=\u00d6RCHIV")
        self.assertEqual(got, everything)
        self.assertIn("kestovar-scan: --exclude=\u00d6RCHIV matched nothing", err)


def unreadable_lines(stderr):
    """The messages that are not the closing status line."""
    return [line for line in stderr.decode("utf-8", "replace").splitlines()
            if line and not line.startswith("Scan complete")]


class ReparseFolders(unittest.TestCase):
    """Wine shows a Unix symbolic link to a folder as a reparse point with tag 0, a reparse
    point that is no link: such a folder is walked, below the top as at the top."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-wrp-", dir="/tmp")

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def test_a_linked_folder_below_the_top_is_walked(self):
        real = os.path.join(self.tmp, "real")
        top = os.path.join(self.tmp, "top")
        os.makedirs(real)
        os.makedirs(top)
        open(os.path.join(real, "inside.txt"), "w").close()
        os.symlink(real, os.path.join(top, "linked"))
        p = run("-q", "0", win(top))
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(unreadable_lines(p.stderr), [])
        t = win(top)
        expected = [t + "\\linked", t + "\\linked\\inside.txt"]
        self.assertEqual(p.stdout.decode("utf-8").split("\r\n")[:-1],
                         ["%s (%d characters)" % (x, len(x)) for x in expected])

    def test_a_link_back_to_a_folder_above_is_not_entered(self):
        # Two ways round would double the walk at every level, 40 levels deep.
        top = os.path.join(self.tmp, "top")
        os.makedirs(os.path.join(top, "sub"))
        open(os.path.join(top, "f"), "w").close()
        os.symlink(".", os.path.join(top, "here"))
        os.symlink("..", os.path.join(top, "sub", "up"))
        os.symlink(top, os.path.join(top, "sub", "top"))
        p = run("-q", "0", win(top))
        self.assertEqual(p.returncode, 2, p.stderr)
        t = win(top)
        loops = [t + "\\here", t + "\\sub\\up", t + "\\sub\\top"]
        named = sorted(line.rsplit(": ", 1) for line in unreadable_lines(p.stderr))
        self.assertEqual([n for n, _ in named], sorted("kestovar-scan: " + x for x in loops))
        self.assertEqual(len({reason for _, reason in named}), 1, named)  # one reason, a loop
        listed = sorted(line.rsplit(" (", 1)[0] for line in p.stdout.decode("utf-8").split("\r\n")[:-1])
        self.assertEqual(listed, sorted(loops + [t + "\\sub", t + "\\f"]))

    def test_the_shell_folders_of_a_fresh_prefix_are_walked(self):
        # A prefix of its own, whose shell folders (Documents, Desktop, ...) link to a small
        # home folder of this test's own.
        home = os.path.join(self.tmp, "home")
        prefix = os.path.join(self.tmp, "prefix")
        os.makedirs(home)
        open(os.path.join(home, "marker.txt"), "w").close()
        env = dict(os.environ, HOME=home, WINEPREFIX=prefix, WINEDEBUG="-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        try:
            subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
            users = os.path.join(prefix, "drive_c", "users")
            names = [n for n in os.listdir(users) if n != "Public"]
            self.assertEqual(len(names), 1, names)
            profile = os.path.join(users, names[0])
            linked = sorted(n for n in os.listdir(profile)
                            if os.path.islink(os.path.join(profile, n)))
            self.assertIn("Documents", linked)  # the set-up this test is about
            shown = "C:\\users\\" + names[0]
            p = run("-q", "0", shown, env=env, timeout=300)
            self.assertNotEqual(p.returncode, 2, p.stderr)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertEqual(unreadable_lines(p.stderr), [])
            listed = p.stdout.decode("utf-8")
            for name in linked:
                marker = "%s\\%s\\marker.txt" % (shown, name)
                self.assertIn("%s (%d characters)\r\n" % (marker, len(marker)), listed)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)


if __name__ == "__main__":
    wine_console.main()
