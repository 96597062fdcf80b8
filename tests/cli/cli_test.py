#!/usr/bin/env python3
"""Runs the real kestovar-scan as a subprocess: its listing against an independent walk, its
reports against the real window's, every exit status, progress on a terminal, Ctrl-C, a refusal
as user nobody and a full disk.

    cli_test.py KESTOVAR_SCAN WINDOW_REPORT_HELPER MAN_PAGE
"""
import io
import os
import pty
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

SCAN, WINDOW, MAN_PAGE = (os.path.abspath(a) for a in sys.argv[1:4])
ENV = dict(os.environ, LC_ALL="C.UTF-8", QT_QPA_PLATFORM="offscreen")
NOBODY = 65534

# Names that the text edit changes (no-break space, separators, frame marks, CR), that break
# lines, that are no UTF-8, that hold the result line's own brackets, and CSV's specials.
NAMES = [
    "plain.txt", "no\u00a0break", "line\u2028sep", "para\u2029sep", "frame\ufdd0x\ufdd1",
    "cr\rname", "crlf\r\nname", "lf\nname", "two\n\nbreaks", "x (1).txt",
    "y (2 characters)", " lead", "trail ", "<b>&amp;", "comma,quote\"", "\u00e9t\u00e9 \U0001F600",
    "tab\tname",
]
BAD_NAMES = [b"bad\xff", b"trunc\xe2\x82", b"surrogate\xed\xa0\x80"]


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def shown(raw):
    """The window's shown text: each byte that is not part of a well-formed sequence is U+FFFD."""
    text = raw.decode("utf-8", "surrogateescape")
    return re.sub("[\udc80-\udcff]", "\ufffd", text)


def length(raw):
    return len(shown(raw))


def walk_hits(top, threshold):
    """An independent walk in the documented order: directories (links to directories too),
    then the rest, each in listing order; then the real directories, depth first."""
    hits = []

    def visit(root):
        try:
            entries = list(os.scandir(root))
        except OSError:
            return
        dirs = [e for e in entries if e.is_dir()]
        others = [e for e in entries if not e.is_dir()]
        for e in dirs + others:
            path = root + b"/" + e.name if not root.endswith(b"/") else root + e.name
            if length(path) > threshold:
                hits.append(path)
        for e in dirs:
            if not e.is_symlink():
                visit(root + b"/" + e.name if not root.endswith(b"/") else root + e.name)

    visit(top)
    return hits


def listing(paths):
    return b"".join(shown(p).encode() + b" (%d characters)\n" % length(p) for p in paths)


def run(args, **kw):
    kw.setdefault("env", ENV)
    return subprocess.run([SCAN] + args, capture_output=True, timeout=120, **kw)


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def make_fixture(root):
    os.makedirs(root + "/sub/deeper")
    for name in NAMES:
        open(os.path.join(root, name), "w").close()
    for name in BAD_NAMES:
        open(os.path.join(root.encode(), name), "w").close()
    open(root + "/sub/deeper/report.txt", "w").close()
    os.mkdir(root + "/sub/dir\u00a0with\nbreak")
    open(root + "/sub/dir\u00a0with\nbreak/inner", "w").close()
    os.symlink("sub", root + "/link-to-sub")
    os.symlink("missing", root + "/dangling")


class Fixture(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-cli-")
        os.chmod(self.tmp, 0o755)
        self.root = self.tmp + "/tree"
        make_fixture(self.root)

    def run_as_nobody(self, args):
        # A copy in the test's own folder: the build tree may lie where nobody cannot reach.
        scan = self.tmp + "/kestovar-scan"
        if not os.path.exists(scan):
            shutil.copy(SCAN, scan)
        return subprocess.run([scan] + args, capture_output=True, timeout=120, env=ENV,
                              preexec_fn=drop_to_nobody)

    def tearDown(self):
        for dirpath, dirnames, _ in os.walk(self.tmp):
            for d in dirnames:
                p = os.path.join(dirpath, d)
                if not os.path.islink(p):
                    os.chmod(p, 0o755)
        shutil.rmtree(self.tmp)


class Listing(Fixture):
    def test_lines_are_the_window_lines_in_walk_order(self):
        top = self.root.encode()
        for threshold in ["0", "\uff10\uff10" + str(len(self.root) + 9), "00" + str(len(self.root) + 4)]:
            value = int("".join(str(int(c)) for c in threshold))  # any script's digits
            r = run([threshold, self.root])
            expected = walk_hits(top, value)
            self.assertGreater(len(expected), 0)
            self.assertEqual(r.stdout, listing(expected), threshold)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertRegex(r.stderr.decode(), r"^Scan complete: [\d,]+ entries checked, %d long paths? found in" % len(expected))

    def test_folders_in_order_repeats_and_relative_ones_as_written(self):
        r = run(["0", "tree/sub", "tree/sub/", "tree/sub//", "tree/sub"], cwd=self.tmp)
        self.addCleanup(os.chdir, os.getcwd())
        os.chdir(self.tmp)  # for the walk below
        sub = walk_hits(b"tree/sub", 0)
        self.assertEqual(r.stdout, listing(sub) + listing(walk_hits(b"tree/sub/", 0)) +
                         listing([b"tree/sub//" + p[len(b"tree/sub/"):] for p in walk_hits(b"tree/sub/", 0)]) + listing(sub))
        self.assertIn(b"tree/sub/deeper (15 characters)\n", r.stdout)
        self.assertIn(b"tree/sub//deeper (16 characters)\n", r.stdout)

    def test_null_gives_raw_bytes_with_line_breaks_and_invalid_bytes(self):
        r = run(["-0", "0", self.root])
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stdout.endswith(b"\0"))
        paths = r.stdout[:-1].split(b"\0")
        self.assertEqual(paths, walk_hits(self.root.encode(), 0))
        for name in BAD_NAMES + [b"lf\nname", b"cr\rname"]:
            self.assertIn(self.root.encode() + b"/" + name, paths)
        # Raw paths feed other tools: every one names an existing entry.
        for p in paths:
            self.assertTrue(os.path.lexists(p), p)

    def test_csv_rows_quote_what_needs_it(self):
        r = run(["--csv", self.tmp + "/list.csv", "-q", "0", self.root])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"")
        data = read(self.tmp + "/list.csv")
        self.assertTrue(data.startswith(b"\xef\xbb\xbfpath,length\r\n"))
        import csv
        rows = list(csv.reader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        hits = walk_hits(self.root.encode(), 0)
        self.assertEqual(rows[0], ["path", "length"])
        self.assertEqual(rows[1:], [[shown(p), str(length(p))] for p in hits])
        self.assertIn(b'"' + self.root.encode() + b'/comma,quote"""' + b",", data)
        self.assertIn(b'"' + self.root.encode() + b'/lf\nname",', data)
        self.assertIn(b"\n" + self.root.encode() + b"/plain.txt,", data)
        # Row ends are CR LF; the only other line breaks are inside quoted fields.
        self.assertEqual(data.count(b"\r\n"), len(hits) + 1 + 1)  # one more: crlf\r\nname

    def test_report_on_standard_output_replaces_the_listing(self):
        r = run(["--txt=-", "0", self.root])
        self.assertTrue(r.stdout.startswith(b"There were "), r.stdout[:100])
        self.assertNotIn(b" characters)\n", r.stdout)
        self.assertEqual(r.returncode, 1)


class SameReportsAsTheWindow(Fixture):
    def window(self, threshold, folders, out):
        r = subprocess.run([WINDOW, threshold, out + ".results", out + ".txt", out + ".docx"] + folders,
                           capture_output=True, timeout=120, env=ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def test_text_and_word_reports_are_the_windows_bytes(self):
        cases = [
            ("0", [self.root]),
            ("0", [self.root, self.root + "/sub", self.root + "/missing"]),
            ("0" + str(len(self.root) + 8), [self.root]),
            ("\u0660" + str(len(self.root) + 10), [self.root]),  # Arabic-Indic zero in front
            ("9" * 300, [self.root]),
        ]
        for i, (threshold, folders) in enumerate(cases):
            with self.subTest(threshold=threshold, folders=len(folders)):
                w = self.window(threshold, folders, "%s/w%d" % (self.tmp, i))
                c = "%s/c%d" % (self.tmp, i)
                r = run(["--txt", c + ".txt", "--docx=" + c + ".docx", threshold] + folders)
                self.assertIn(r.returncode, (0, 1, 2), r.stderr)
                # The listing, with the text edit's conversions, is the results area's text.
                window_text = read(w + ".results").decode("utf-8")
                converted = re.sub("[\u2028\u2029\ufdd0\ufdd1]", "\n",
                                   r.stdout.decode("utf-8").replace("\u00a0", " ")
                                   .replace("\r\n", "\n").replace("\r", "\n"))
                self.assertEqual(converted.rstrip("\n"), window_text)
                self.assertEqual(read(c + ".txt"), read(w + ".txt"))
                self.assert_same_docx(c + ".docx", w + ".docx")

    def assert_same_docx(self, a, b):
        with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
            self.assertEqual(za.namelist(), zb.namelist())
            for name in za.namelist():
                da, db = za.read(name), zb.read(name)
                if name == "docProps/core.xml":
                    # The creation date, also written as the last-modified date: the two saves
                    # may fall in different seconds.
                    date = re.compile(rb"<dcterms:(created|modified)([^>]*)>[^<]*</dcterms:\1>")
                    self.assertEqual(len(date.findall(da)), 2)
                    da, db = date.sub(b"", da), date.sub(b"", db)
                self.assertEqual(da, db, name)


class ExitStatus(Fixture):
    def test_none_found_is_0_and_found_is_1(self):
        r = run([str(len(self.root) + 100), self.root])
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertRegex(r.stderr.decode(), r"^Scan complete: [\d,]+ entries checked, 0 long paths found in [\d.]+ m?s\.\n$")
        r = run(["-q", "0", self.root])
        self.assertEqual((r.returncode, r.stderr), (1, b""))

    def test_usage_errors_are_2_with_the_windows_message(self):
        cases = [
            ([], "Please enter a valid path length threshold. No THRESHOLD was given."),
            (["", self.root], "Please enter a valid path length threshold. THRESHOLD '' is not a whole number written in decimal digits."),
            (["25 ", self.root], "Please enter a valid path length threshold. THRESHOLD '25 ' is not a whole number written in decimal digits."),
            (["1e3", self.root], "Please enter a valid path length threshold. THRESHOLD '1e3' is not a whole number written in decimal digits."),
            ([self.root, "250"], "Please enter a valid path length threshold. THRESHOLD '%s' is not a whole number written in decimal digits; THRESHOLD comes before the FOLDERs." % self.root),
            (["-1", self.root], "invalid option -- '1'"),
            (["\u00b2", self.root], "Please enter a valid path length threshold. THRESHOLD '\u00b2' is not a whole number written in decimal digits."),
            (["250"], "No folders selected."),
            (["--bogus", "250", self.root], "unrecognized option '--bogus'"),
            (["250", self.root, "--txt"], "option '--txt' requires an argument"),
        ]
        for args, message in cases:
            r = run(args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, b"", args)
            self.assertEqual(r.stderr.decode(), "kestovar-scan: %s\nTry 'kestovar-scan --help' for more information.\n" % message)

    def test_unreadable_folder_is_2_and_the_scan_goes_on(self):
        missing = self.root + "/missing\u00a0\xff"
        r = run(["0", missing, self.root])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stdout, listing(walk_hits(self.root.encode(), 0)))
        lines = r.stderr.decode().splitlines()
        self.assertEqual(lines[0], "kestovar-scan: %s: No such file or directory" % missing)
        self.assertTrue(lines[1].endswith("1 folder could not be read."), lines[1])

    def test_unlistable_subfolder_as_nobody(self):
        os.mkdir(self.root + "/locked")
        open(self.root + "/locked/hidden", "w").close()
        os.chmod(self.root + "/locked", 0o700)
        r = self.run_as_nobody(["0", self.root])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"/locked (", r.stdout)
        self.assertNotIn(b"hidden", r.stdout)
        self.assertIn("kestovar-scan: %s/locked: Permission denied\n" % self.root, r.stderr.decode())

    def test_refused_report_as_nobody_is_2_and_leaves_nothing(self):
        os.mkdir(self.tmp + "/closed")
        os.chmod(self.tmp + "/closed", 0o755)
        target = self.tmp + "/closed/report.txt"
        r = self.run_as_nobody(["--txt", target, "--csv", target + ".csv", "0", self.root])
        self.assertEqual(r.returncode, 2, r.stderr)
        err = r.stderr.decode()
        self.assertIn("kestovar-scan: Cannot save to %s: Permission denied.\n" % target, err)
        self.assertIn("kestovar-scan: Cannot save to %s.csv: Permission denied.\n" % target, err)
        self.assertEqual(os.listdir(self.tmp + "/closed"), [])
        # The listing was printed all the same.
        self.assertEqual(r.stdout, listing(walk_hits(self.root.encode(), 0)))

    def test_full_disk_is_2(self):
        for i in range(1500):
            open("%s/sub/file-%04d" % (self.root, i), "w").close()
        mnt = self.tmp + "/small"
        os.mkdir(mnt)
        script = ('mount -t tmpfs -o size=64k kestovar-test "$1" && shift && "$@" >/dev/null; '
                  'rc=$?; ls -A "$KESTOVAR_MNT"; exit $rc')
        r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", mnt, SCAN, "-q",
                            "--txt", mnt + "/r.txt", "--docx", mnt + "/r.docx", "--csv", mnt + "/r.csv",
                            "0", self.root],
                           capture_output=True, timeout=120, env=dict(ENV, KESTOVAR_MNT=mnt))
        err = r.stderr.decode()
        self.assertNotIn("mount:", err)
        self.assertNotIn("unshare:", err)
        self.assertEqual(r.returncode, 2, err)
        self.assertIn("kestovar-scan: Cannot save to %s/r.txt: No space left on device.\n" % mnt, err)
        self.assertIn("kestovar-scan: Cannot save to %s/r.csv: No space left on device.\n" % mnt, err)
        # What is left on the full file system: no part of a report that failed. (The Word
        # report compresses well and may fit.)
        left = r.stdout.split()
        self.assertLessEqual(set(left), {b"r.docx"}, left)
        self.assertEqual(b"r.docx" in left, "r.docx: " not in err)
        self.assertEqual(os.listdir(mnt), [])  # the small file system was private to the run

    def test_write_error_on_standard_output_is_2(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([SCAN, "0", self.root], stdout=full, stderr=subprocess.PIPE,
                               timeout=60, env=ENV)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"kestovar-scan: write error: No space left on device\n", r.stderr)


USAGE_TAIL = "\nTry 'kestovar-scan --help' for more information.\n"


def ls_quoted(name, cwd):
    """GNU ls's shell-escape quoting of a name, the form the messages follow."""
    r = subprocess.run(["ls", "-d", "--quoting-style=shell-escape", "--", name], cwd=cwd,
                       capture_output=True, env=ENV, check=True)
    return r.stdout[:-1]


class InScripts(Fixture):
    """What a script that runs kestovar-scan relies on: statuses, messages, refusals."""

    def test_an_empty_or_blank_folder_is_one_that_cannot_be_read(self):
        everything = listing(walk_hits(self.root.encode(), 0))
        for operand, shown_as in [("", "''"), (" ", "' '"), ("  ", "'  '"), ("\t", "''$'\\t'"),
                                  ("\u3000", "'\u3000'"), ("\n", "''$'\\n'")]:
            r = run(["0", operand, self.root])
            self.assertEqual(r.returncode, 2, repr(operand))
            self.assertEqual(r.stdout, everything, repr(operand))  # the scan went on
            lines = r.stderr.decode().splitlines()
            self.assertEqual(lines[0], "kestovar-scan: %s: No such file or directory" % shown_as)
            self.assertTrue(lines[1].endswith("1 folder could not be read."), lines[1])
        # The unset variable in a CI check: the only folder is empty, and -q says it all the same.
        r = run(["-q", "250", ""])
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertEqual(r.stderr, b"kestovar-scan: '': No such file or directory\n")

    def test_names_with_control_characters_are_quoted_as_ls_quotes_them(self):
        where = self.tmp + "/names"
        os.mkdir(where)
        quoted = [b"lf\nname", b"\nlead", b"trail\n", b"crlf\r\nname", b"tab\tx", b"esc\x1b[31mred",
                  b"del\x7fx", b"nel\xc2\x85x", b"ls\xe2\x80\xa8x", b"ps\xe2\x80\xa9x", b"bad\xff",
                  b"trunc\xe2\x82", b"it's\nx", b"a\n'b", b"x\n'", b"'\n", b"q\"$`\\\nx",
                  b"\xc3\xa9\n\xf0\x9f\x98\x80", b"bell\a\b\f\v\x01"]
        for name in quoted:
            open(os.path.join(where.encode(), name), "w").close()
            expected = ls_quoted(name, where)
            self.assertNotEqual(expected, name)  # the case is one that ls quotes
            r = run(["-q", "0", name], cwd=where)  # a file given as a folder
            self.assertEqual(r.stderr, b"kestovar-scan: " + expected + b": Not a directory\n", name)
        # Names without such characters are shown as they are, however a shell reads them.
        for name in [b"plain", b"sp ace", b"it's", b"$HOME", b"no\xc2\xa0break", b"\xe2\x80\xaertl"]:
            open(os.path.join(where.encode(), name), "w").close()
            r = run(["-q", "0", name], cwd=where)
            self.assertEqual(r.stderr, b"kestovar-scan: " + name + b": Not a directory\n", name)
        # The same quoting in every message that names a file.
        target = self.tmp + "/no such folder/r\n.txt"
        r = run(["-q", "--txt", target, "0", self.root + "/sub"])
        self.assertIn(("kestovar-scan: Cannot save to '%s/no such folder/r'$'\\n''.txt': "
                       "No such file or directory.\n" % self.tmp).encode(), r.stderr)

    def test_listing_and_csv_keep_what_the_reports_read_as_the_text_edit(self):
        # As the manual says: one path with U+2028 is one line here and two in the text report.
        top = self.tmp + "/seps"
        os.mkdir(top)
        for name in ["a\u2028b", "n\u00a0b"]:
            open(os.path.join(top, name), "w").close()
        r = run(["--txt", self.tmp + "/r.txt", "--csv", self.tmp + "/r.csv", "0", top])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(sorted(r.stdout.decode().split("\n")[:-1]),
                         ["%s/a\u2028b (%d characters)" % (top, len(top) + 4),
                          "%s/n\u00a0b (%d characters)" % (top, len(top) + 4)])
        self.assertIn("2 long paths found", r.stderr.decode())
        csv_rows = read(self.tmp + "/r.csv").decode("utf-8-sig").split("\r\n")
        self.assertEqual(sorted(csv_rows[1:-1]), ["%s/a\u2028b,%d" % (top, len(top) + 4),
                                                   "%s/n\u00a0b,%d" % (top, len(top) + 4)])
        text = read(self.tmp + "/r.txt").decode()
        self.assertTrue(text.startswith("There were 3 paths longer than 0.\n"), text)
        self.assertIn("%s/n b | %d\n" % (top, len(top) + 4), text)
        self.assertIn("%s/a\nb | %d\n" % (top, len(top) + 4), text)

    def test_two_reports_to_one_file_are_a_usage_error(self):
        os.chdir(self.tmp)
        self.addCleanup(os.chdir, "/")
        with open("old", "w") as f:
            f.write("old report")
        os.link("old", "hard")
        os.symlink("old", "soft")
        os.symlink(".", "here")
        os.mkdir("sub")
        same = [
            ("--txt=new", "--csv=new"),
            ("--txt=new", "--docx=./new"),
            ("--docx=new", "--csv=sub/../new"),
            ("--txt=new", "--csv=" + self.tmp + "//new"),
            ("--txt=new", "--csv=here/new"),
            ("--txt=old", "--csv=hard"),
            ("--docx=soft", "--csv=old"),
            ("--txt=here/hard", "--docx=soft"),
            # Every report option takes part.
            ("--txt=new", "--html=new"),
            ("--csv=new", "--json=./new"),
            ("--docx=new", "--html=sub/../new"),
            ("--json=old", "--html=hard"),
            # A dangling link leads to the file that saving through it makes, also by a chain.
            ("--txt=dangling", "--html=new"),
            ("--csv=sub/up", "--json=new"),
            ("--txt=chain", "--csv=here/new"),
        ]
        os.symlink("new", "dangling")
        os.symlink("../new", "sub/up")
        os.symlink("dangling", "chain")
        for a, b in same:
            r = run([a, "0", self.root + "/sub", b])
            self.assertEqual(r.returncode, 2, (a, b))
            self.assertEqual(r.stdout, b"", (a, b))  # refused before the scan
            self.assertEqual(r.stderr.decode(), "kestovar-scan: %s and %s name the same file%s"
                             % (a, b, USAGE_TAIL))
            self.assertFalse(os.path.lexists("new"))
            self.assertEqual(read("old"), b"old report")
        different = [("--txt=new", "--csv=new2"), ("--txt=sub/old", "--csv=old.csv"),
                     ("--txt=/dev/null", "--csv=/dev/null"), ("--txt=-", "--csv=new")]
        for a, b in different:
            r = run(["-q", a, b, "0", self.root + "/sub"])
            self.assertEqual(r.returncode, 1, (a, b, r.stderr))
            for f in ("new", "new2", "sub/old", "old.csv"):
                if os.path.exists(f):
                    os.remove(f)

    def test_a_failed_listing_names_the_reports_not_saved(self):
        reports = [self.tmp + "/r.txt", self.tmp + "/r.docx", self.tmp + "/r\tcsv"]
        with open("/dev/full", "wb") as full:
            r = subprocess.run([SCAN, "-q", "--txt", reports[0], "--docx", reports[1],
                                "--csv", reports[2], "0", self.root],
                               stdout=full, stderr=subprocess.PIPE, timeout=60, env=ENV)
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode().splitlines(), [
            "kestovar-scan: write error: No space left on device",
            "kestovar-scan: %s: report not saved, as the listing could not be written" % reports[0],
            "kestovar-scan: %s: report not saved, as the listing could not be written" % reports[1],
            "kestovar-scan: '%s/r'$'\\t''csv': report not saved, as the listing could not be "
            "written" % self.tmp,
        ])
        self.assertEqual([f for f in os.listdir(self.tmp) if f.startswith("r")], [])

    def test_help_wins_and_version_states_the_licence(self):
        help_text = run(["--help"]).stdout
        self.assertTrue(help_text.startswith(b"Usage: "))
        # Every signal that ends a run cleanly is named, as the README and the manual name them.
        self.assertIn(b"Ctrl-C, SIGTERM or SIGHUP ends it by that signal", help_text)
        for args in (["--help", "--bogus"], ["--he", "-x", "0"], ["0", self.root, "--help"],
                     ["--help", "--txt=-", "--csv=-"], ["--help", "--version"]):
            r = run(args)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, help_text, b""), args)
        # As in getopt, what comes before is read first.
        r = run(["--bogus", "--help"])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.decode(), "kestovar-scan: unrecognized option '--bogus'" + USAGE_TAIL)
        version = run(["--version", "--bogus"])
        self.assertEqual(version.returncode, 0)
        lines = version.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^kestovar-scan \(Kestovar\) \d+\.\d+\.\d+$")
        self.assertRegex(lines[1], r"^Copyright \(C\) 20\d\d The Kestovar developers\.$")
        self.assertRegex(lines[2], r"^License MIT: <[^>]+>\.$")
        self.assertIn("NO WARRANTY", version.stdout.decode())

    def test_help_and_version_that_cannot_be_written_are_2_with_a_message(self):
        for args in (["--help"], ["--version"]):
            with open("/dev/full", "wb") as full:
                r = subprocess.run([SCAN] + args, stdout=full, stderr=subprocess.PIPE, timeout=60, env=ENV)
            self.assertEqual((r.returncode, r.stderr),
                             (2, b"kestovar-scan: write error: No space left on device\n"), args)
            r = subprocess.run([SCAN] + args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               timeout=60, env=ENV, preexec_fn=lambda: os.close(1))
            self.assertEqual((r.returncode, r.stderr),
                             (2, b"kestovar-scan: write error: Bad file descriptor\n"), args)

    def test_a_word_report_is_not_written_to_a_terminal(self):
        master, slave = pty.openpty()
        try:
            for args, status in ((["--docx=-"], 2), (["--txt=-"], 1), (["--docx", "-", "--csv=r.csv"], 2)):
                r = subprocess.run([SCAN, "-q"] + args + ["0", self.root + "/sub"], stdout=slave,
                                   stderr=subprocess.PIPE, timeout=60, env=ENV, cwd=self.tmp)
                self.assertEqual(r.returncode, status, args)
                if status == 2:
                    self.assertEqual(r.stderr, b"kestovar-scan: a Word report is not written to a "
                                     b"terminal: send standard output to a file\n")
                    self.assertFalse(os.path.exists(self.tmp + "/r.csv"))  # refused before the scan
            os.close(slave)
            slave = None
            shown = b""
            while select.select([master], [], [], 0.5)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            self.assertIn(b"There were ", shown)  # the text report, once
            self.assertNotIn(b"PK", shown)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        # Anything else than a terminal takes it.
        r = subprocess.run([SCAN, "-q", "--docx=-", "0", self.root + "/sub"], capture_output=True,
                           timeout=60, env=ENV)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertTrue(r.stdout.startswith(b"PK\x03\x04"))


def slow_folder_list(root, files, repeats):
    os.makedirs(root, exist_ok=True)
    for i in range(files):
        open("%s/f%05d" % (root, i), "w").close()
    return [root] * repeats


class Interactive(Fixture):
    def test_ctrl_c_stops_at_once_keeps_what_was_printed_and_ends_by_the_signal(self):
        folders = slow_folder_list(self.tmp + "/many", 2000, 2000)
        p = subprocess.Popen([SCAN, "0"] + folders, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
        first = p.stdout.read1(65536)  # the scan is under way; the pipe holds it back
        self.assertTrue(first)
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=30)
        # Ended by SIGINT, as find is, so that a shell loop around it stops too.
        self.assertEqual(p.returncode, -signal.SIGINT, err)
        out = first + rest
        self.assertTrue(out.endswith(b" characters)\n"))
        lines = out.split(b"\n")[:-1]
        self.assertLess(len(lines), 2000 * 2000)
        for line in lines[:: max(1, len(lines) // 1000)] + lines[-3:]:
            self.assertRegex(line, rb"^.*/many/f\d{5} \(\d+ characters\)$")
        self.assertRegex(err.decode(), r"^Scan stopped: [\d,]+ entries checked, [\d,]+ long paths found")

    def run_on_terminal(self, args):
        master, slave = pty.openpty()
        p = subprocess.Popen([SCAN] + args, stdout=subprocess.DEVNULL, stderr=slave, env=ENV)
        os.close(slave)
        seen = b""
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            if not ready:
                break
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            seen += chunk
        p.wait(timeout=60)
        os.close(master)
        return p.returncode, seen.decode()

    def test_progress_only_on_a_terminal_and_erased_at_the_end(self):
        # Four million entries: well over a tenth of a second, however fast the walk.
        folders = slow_folder_list(self.tmp + "/many", 2000, 2000)
        started = time.monotonic()
        rc, seen = self.run_on_terminal(["99999"] + folders)
        elapsed = time.monotonic() - started
        self.assertEqual(rc, 0)
        drawn = re.findall(r"\rScanning: ([\d,]+) entries checked, 0 long paths found so far *", seen)
        self.assertGreater(len(drawn), 0, seen[:200])
        counts = [int(c.replace(",", "")) for c in drawn]
        self.assertEqual(counts, sorted(counts))
        self.assertLessEqual(len(drawn), elapsed * 10 + 1)  # at most ten drawings a second
        # The last drawing is wiped with spaces, then the status line follows.
        self.assertRegex(seen, r"\r +\rScan complete: 4,000,000 entries checked, 0 long paths found in [\d.]+ m?s\.\r?\n$")
        rc, quiet = self.run_on_terminal(["-q", "99999"] + folders[:300])
        self.assertEqual((rc, quiet), (0, ""))
        r = run(["99999"] + folders[:300])
        self.assertNotIn(b"Scanning", r.stderr)


class Documentation(unittest.TestCase):
    def test_help_and_man_page_name_the_same_options(self):
        help_text = run(["--help"]).stdout.decode()
        self.assertTrue(help_text.startswith("Usage: kestovar-scan [OPTION]... THRESHOLD FOLDER...\n"))
        page = read(MAN_PAGE, "r")
        in_help = set(re.findall(r"(?<![\w-])(--?[\w][\w-]*)", help_text)) - {"-"}
        in_page = set(o.replace("\\-", "-") for o in re.findall(r"(?<![\w\\-])((?:\\-){1,2}[\w][\w-]*)", page))
        options = lambda s: {o for o in s if re.fullmatch(r"-\w|--[a-z][a-z-]*", o)}
        self.assertEqual(options(in_help), options(in_page))
        self.assertGreaterEqual(options(in_help), {"-0", "--null", "--txt", "--docx", "--csv", "-q", "--quiet", "--help", "--version"})
        version = run(["--version"])
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout.decode(), r"^kestovar-scan \(Kestovar\) \d+\.\d+\.\d+\n")
        self.assertIn(version.stdout.decode().split("\n")[0].split()[-1], page)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
