#!/usr/bin/env python3
"""Runs the real kestovar-scan with --exclude, --exclude-from and -x on real trees: what is
left out of the listing and the counts, that a folder left out is never opened (strace, and a
folder an unprivileged user cannot read), a tmpfs mounted below the operand in a private mount
namespace, and the usage errors.

    cli_exclude_test.py KESTOVAR_SCAN
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCAN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def run(args, **kw):
    return subprocess.run([SCAN] + args, capture_output=True, timeout=120, env=ENV, **kw)


def listed(r, root):
    """The listed paths, relative to root."""
    out = []
    for line in r.stdout.decode().splitlines():
        path = re.sub(r" \(\d+ characters?\)$", "", line)
        out.append(os.path.relpath(path, root))
    return sorted(out)


class Tree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-exclude-")
        self.root = os.path.join(self.tmp, "share")
        for d in ["dept/archive/2019", "dept/live", "proj/node_modules/lib", "proj/src/.git",
                  "archive", "vol/.snapshot/hourly.0"]:
            os.makedirs(os.path.join(self.root, d))
        for f in ["dept/archive/2019/a.doc", "dept/live/b.doc", "proj/node_modules/lib/i.js",
                  "proj/src/main.c", "proj/src/.git/HEAD", "proj/x.tmp", "archive/c.doc",
                  "vol/.snapshot/hourly.0/d.doc"]:
            open(os.path.join(self.root, f), "w").close()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def everything(self):
        r = run(["0", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        return listed(r, self.root)


class LeftOut(Tree):
    def test_patterns_leave_out_entries_and_whole_folders_and_are_counted(self):
        full = self.everything()
        cases = [
            # patterns, what is gone (with everything below), status line's addition
            (["node_modules/", ".git", ".snapshot"],
             ["proj/node_modules", "proj/src/.git", "vol/.snapshot"],
             " 3 folders left out (node_modules/: 1, .git: 1, .snapshot: 1)."),
            (["dept/archive"], ["dept/archive"], " 1 folder left out (dept/archive: 1)."),
            (["/archive"], ["archive"], " 1 folder left out (/archive: 1)."),
            (["archive/"], ["archive", "dept/archive"], " 2 folders left out (archive/: 2)."),
            (["*.tmp", "*.doc"], ["proj/x.tmp", "dept/live/b.doc", "archive/c.doc",
                                  "dept/archive/2019/a.doc", "vol/.snapshot/hourly.0/d.doc"],
             " 5 entries left out (*.tmp: 1, *.doc: 4)."),
            (["**/hourly.*", "proj/**"],
             ["vol/.snapshot/hourly.0", "proj/node_modules", "proj/src", "proj/x.tmp"],
             " 3 folders and 1 other entry left out (**/hourly.*: 1, proj/**: 3)."),
        ]
        for patterns, gone, added in cases:
            with self.subTest(patterns=patterns):
                r = run(["--exclude=" + p for p in patterns] + ["0", self.root])
                self.assertEqual(r.returncode, 1, r.stderr)
                expected = [p for p in full
                            if not any(p == g or p.startswith(g + "/") for g in gone)]
                self.assertEqual(listed(r, self.root), expected)
                status = r.stderr.decode().splitlines()[-1]
                self.assertRegex(status, r"^Scan complete: %d entries checked, %d long paths "
                                 r"found in \d+ ms\." % (len(expected), len(expected)))
                self.assertTrue(status.endswith(added), status)
                self.assertNotIn("matched nothing", r.stderr.decode())

    def test_the_status_line_is_unchanged_when_nothing_is_left_out(self):
        n = len(self.everything())
        r = run(["--exclude=no-such-name", "0", self.root])
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "kestovar-scan: --exclude=no-such-name matched nothing")
        self.assertRegex(lines[1], r"^Scan complete: %d entries checked, %d long paths found "
                         r"in \d+ ms\.$" % (n, n))

    def test_pattern_file_with_comments_blank_lines_and_crlf(self):
        patterns = os.path.join(self.tmp, "patterns")
        with open(patterns, "wb") as f:
            f.write(b"# NAS snapshots\r\n.snapshot/\r\n\r\n   \r\n*.tmp  \r\ntypo_here\r\n")
        r = run(["--exclude-from", patterns, "--exclude=.git", "0", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        got = listed(r, self.root)
        self.assertNotIn("vol/.snapshot", got)
        self.assertNotIn("proj/x.tmp", got)
        self.assertNotIn("proj/src/.git", got)
        err = r.stderr.decode().splitlines()
        self.assertEqual(err[0], "kestovar-scan: %s:6: 'typo_here' matched nothing" % patterns)
        self.assertTrue(err[1].endswith(
            " 2 folders and 1 other entry left out (.snapshot/: 1, *.tmp: 1, .git: 1)."), err[1])


class NotEntered(Tree):
    def openings(self, args):
        trace = os.path.join(self.tmp, "trace")
        r = subprocess.run(["strace", "-f", "-y", "-qq", "-e", "trace=openat,open", "-o", trace,
                            SCAN] + args, capture_output=True, timeout=120, env=ENV)
        with open(trace) as f:
            return r, f.read()

    def test_a_folder_left_out_is_never_opened(self):
        # Many folders, so that the listers work too; each hides one to leave out.
        for i in range(60):
            os.makedirs(os.path.join(self.root, "wide", "w%d" % i, "secretfolder", "below"))
        for args in (["--exclude=secretfolder"], ["--exclude=secretfolder/"],
                     ["--exclude=wide/*/secretfolder"], []):
            with self.subTest(args=args):
                r, trace = self.openings(args + ["0", self.root])
                self.assertEqual(r.returncode, 1, r.stderr)
                if args:
                    self.assertNotIn("secretfolder", trace)
                    self.assertNotIn(b"secretfolder", r.stdout)
                    self.assertIn("60 folders left out", r.stderr.decode())
                else:  # the trace does show it when it is walked
                    self.assertIn('"secretfolder"', trace)

    def test_a_folder_left_out_that_cannot_be_read_is_no_trouble(self):
        locked = os.path.join(self.root, "dept", "locked")
        os.mkdir(locked)
        os.chmod(locked, 0)
        os.chmod(self.tmp, 0o755)

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)

        r = run(["0", self.root], preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("could not be read", r.stderr.decode())
        r = run(["--exclude=dept/locked", "0", self.root], preexec_fn=as_nobody)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotIn("could not be read", r.stderr.decode())
        self.assertIn(" 1 folder left out (dept/locked: 1).", r.stderr.decode())


class OneFileSystem(Tree):
    def test_a_mount_point_below_is_listed_but_not_entered(self):
        mnt = os.path.join(self.root, "proj", "mnt")
        os.mkdir(mnt)
        script = ('mount -t tmpfs kestovar-test "$1" && mkdir "$1/inside" && : > "$1/inside/f" '
                  '&& shift && exec "$@"')
        def scan(*args):
            return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                   script, "sh", mnt, SCAN] + list(args),
                                  capture_output=True, timeout=120, env=ENV)
        whole = scan("0", self.root)
        self.assertEqual(whole.returncode, 1, whole.stderr)
        self.assertIn("proj/mnt/inside/f", listed(whole, self.root))
        for option in ("-x", "--one-file-system", "-qx"):
            with self.subTest(option=option):
                r = scan(option, "0", self.root)
                self.assertEqual(r.returncode, 1, r.stderr)
                got = listed(r, self.root)
                self.assertIn("proj/mnt", got)
                self.assertEqual([p for p in got if p.startswith("proj/mnt/")], [])
                self.assertEqual(len(got), len(listed(whole, self.root)) - 2)
                if option != "-qx":  # the status line says what was not entered
                    self.assertIn(b" 1 folder left out (--one-file-system: 1).", r.stderr)
        # The operand itself on the tmpfs: its own file system is walked.
        r = scan("-x", "0", mnt)
        self.assertEqual(sorted(listed(r, mnt)), ["inside", "inside/f"], r.stderr)


class UsageErrors(Tree):
    def test_bad_patterns_and_unreadable_files_are_usage_errors(self):
        bad_file = os.path.join(self.tmp, "bad")
        with open(bad_file, "wb") as f:
            f.write(b"ok\r\n# fine\r\n[unclosed\r\n")
        missing = os.path.join(self.tmp, "missing")
        cases = [
            (["--exclude=[abc"], "invalid pattern '[abc' in --exclude: unclosed '['"),
            (["--exclude="], "invalid pattern '' in --exclude: empty pattern"),
            (["--exclude", "!keep"], "invalid pattern '!keep' in --exclude: a leading '!'"),
            (["--exclude-from=" + bad_file], bad_file + ":3: invalid pattern '[unclosed': "
                                                        "unclosed '['"),
            (["--exclude-from", missing], "--exclude-from: cannot read '%s': No such file"
             % missing),
            (["--exclude-from", self.tmp], "--exclude-from: cannot read '%s'" % self.tmp),
            (["--exclude"], "option '--exclude' requires an argument"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(args + ["0", self.root] if args != ["--exclude"] else args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, b"")
                self.assertIn("kestovar-scan: " + message, r.stderr.decode())

    def test_help_and_manual_name_the_options(self):
        r = run(["--help"])
        for option in ("--exclude=PATTERN", "--exclude-from=FILE", "-x, --one-file-system"):
            self.assertIn(option, r.stdout.decode())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
