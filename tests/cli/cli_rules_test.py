#!/usr/bin/env python3
"""Runs the real kestovar-scan with rules: the listing and exit status of targets and single
rules, folder limits on real folders, --map, the CSV and JSON Lines read back by Python's own
modules, and the text and Word reports of a rules run.

    cli_rules_test.py KESTOVAR_SCAN
"""
import base64
import csv
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import docx  # python3-docx, Debian's

from scan_json import read_json_list

SCAN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def run(args, **kw):
    return subprocess.run([SCAN] + args, capture_output=True, timeout=120, env=ENV, **kw)


def shown(raw):
    return re.sub("[\udc80-\udcff]", "\ufffd", raw.decode("utf-8", "surrogateescape"))


class Tree(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-rules-")
        self.root = os.path.join(self.tmp, "share")
        os.mkdir(self.root)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def touch(self, name):
        path = os.path.join(self.root.encode(), name if isinstance(name, bytes) else name.encode())
        with open(path, "w"):
            pass
        return path

    def lines(self, r):
        return r.stdout.decode("utf-8").splitlines()


class Listing(Tree):
    def test_targets_and_single_rules_in_one_run(self):
        for name in ["CON.txt", "con", "a:b?", "trail ", "dot.", "~$lock.docx", "x_vti_y", "fine.txt",
                     "\U0001F600" * 63, "\u4e2d" * 85]:
            self.touch(name)
        r = run(["--target=windows", "--target", "sharepoint", "--max-name=120:utf16",
                 "--refuse-names=*.tmp,fine.*", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual({line[len(self.root) + 1:] for line in self.lines(r)}, {
            "CON.txt (windows-names: is CON.txt)",
            "con (windows-names: is con; sharepoint-names: is con)",
            "a:b? (windows-chars: holds : ?; sharepoint-chars: holds : ?)",
            "trail  (windows-ends: ends with U+0020; sharepoint-ends: ends with U+0020)",
            "dot. (windows-ends: ends with .)",
            "~$lock.docx (sharepoint-names: is ~$lock.docx)",
            "x_vti_y (sharepoint-names: is x_vti_y)",
            "fine.txt (refuse-names: is fine.txt)",
            "\U0001F600" * 63 + " (max-name: 126 UTF-16 units, limit 120, 6 over)",
        })
        self.assertRegex(r.stderr.decode(), r"^Scan complete: 10 entries checked, 9 paths breaking a rule found in ")

    def test_names_on_their_limit_pass_and_one_over_break(self):
        self.touch("\u4e2d" * 85)  # 255 bytes: exactly NAME_MAX
        self.touch("\u01d6" * 85)  # 170 bytes; decomposed, 255 UTF-16 units
        self.touch("\u01d6" * 86)  # decomposed, 258
        r = run(["-q", "--target=linux", "--target=macos", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(self.lines(r), ["%s/%s (macos-name: 258 UTF-16 units after NFD, limit 255, 3 over)"
                                         % (self.root, "\u01d6" * 86)])
        shutil.rmtree(self.root)
        os.mkdir(self.root)
        self.touch("a" * 143)
        r = run(["-q", "--target=ecryptfs", self.root])
        self.assertEqual((r.returncode, r.stdout), (0, b""), r.stderr)
        self.touch("b" * 144)
        r = run(["-q", "--target=ecryptfs", self.root])
        self.assertEqual(self.lines(r), ["%s/%s (ecryptfs-name: 144 UTF-8 bytes, limit 143, 1 over)"
                                         % (self.root, "b" * 144)])

    def test_folder_limit_against_a_real_folder_and_file(self):
        # Counted as C:\T\..., 4 units before the name: a name of 245 gives 250 units, over
        # the folder limit (247) and under the file limit (259).
        os.mkdir(os.path.join(self.root, "d" * 245))
        self.touch("f" * 245)
        os.symlink("d" * 245, os.path.join(self.root, "l" * 245))
        r = run(["-q", "--target=windows", "--map", self.root + "=C:\\T", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(sorted(self.lines(r)), sorted([
            "%s/%s (windows-path: 250 UTF-16 units, limit 247, 3 over)" % (self.root, "d" * 245),
            "%s/%s (windows-path: 250 UTF-16 units, limit 247, 3 over)" % (self.root, "l" * 245),
        ]))

    def test_no_threshold_operand_and_usage_errors(self):
        r = run(["-q", "--target=windows", "250", self.root])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"kestovar-scan: 250: No such file or directory\n", r.stderr)
        cases = [
            (["--target=fat32", self.root], "unknown target 'fat32'; the targets are windows, sharepoint, onedrive-sync, linux, ecryptfs, macos, ustar"),
            (["--target=windows"], "No folders selected."),
            (["--max-path=12x", self.root], "invalid limit '12x' for --max-path: give N or N/M (files, then folders), optionally with :chars, :utf16, :bytes, :nfd-chars, :nfd-utf16 or :nfd-bytes"),
            (["--map=/a", "--target=linux", self.root], "--map takes FROM=TO, a folder and the root it will have: '/a'"),
            (["--map=/a=/b", "250", self.root], "--map counts paths for rules: give --target or a rule as well"),
            (["--forbid-chars=", self.root], "option '--forbid-chars' needs at least one character or name"),
            (["--json=-", "--csv=-", "--target=linux", self.root], "--json and another report cannot both write to standard output"),
        ]
        for args, message in cases:
            r = run(args)
            self.assertEqual((r.returncode, r.stdout), (2, b""), args)
            self.assertEqual(r.stderr.decode(), "kestovar-scan: %s\nTry 'kestovar-scan --help' for more information.\n" % message)

    def test_null_lists_the_raw_paths_of_the_hits_only(self):
        bad = self.touch(b"bad\xff:")
        self.touch("good")
        r = run(["-q", "-0", "--target=windows", self.root])
        self.assertEqual((r.returncode, r.stdout), (1, bad + b"\0"))

    def test_map_counts_the_decoded_server_relative_path(self):
        # 400 UTF-16 units exactly under the library, 401 with one more letter: the escapes and
        # the host do not count.
        lib = "https://contoso.sharepoint.com/sites/hr/Shared%20Documents/?web=1"
        base = len("sites/hr/Shared Documents/")
        sub = os.path.join(self.root, "\u00e9" * 100, "\u00e8" * 100)
        os.makedirs(sub)
        rest = 400 - base - 202
        with open(os.path.join(sub, "x" * rest), "w"), open(os.path.join(sub, "y" * (rest + 1)), "w"):
            pass
        r = run(["-q", "--target=sharepoint", "--map", self.root + "/=" + lib, self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(self.lines(r), ["%s/%s (sharepoint-path: 401 UTF-16 units, limit 400, 1 over)" % (sub, "y" * (rest + 1))])
        # Without the map the real path counts, longer here than the library's: both break.
        r = run(["-q", "--target=sharepoint", self.root])
        self.assertEqual(sorted(self.lines(r)), sorted(
            "%s/%s (sharepoint-path: %d UTF-16 units, limit 400, %d over)" % (sub, n, len(sub) + 1 + len(n), len(sub) + len(n) - 399)
            for n in ["x" * rest, "y" * (rest + 1)]))


class MapFolders(Tree):
    """FROM and the FOLDER operands are one folder however each is spelt; a FROM that matches
    no FOLDER, or one given twice, is a usage error; the reports name only the maps applied."""

    def setUp(self):
        super().setUp()
        self.hr = os.path.join(self.root, "HR")
        os.makedirs(os.path.join(self.hr, "sub"))
        os.mkdir(os.path.join(self.root, "empty"))
        open(os.path.join(self.hr, "sub", "f" * 40), "w").close()
        os.symlink("share/HR", os.path.join(self.tmp, "link"))

    def counted(self, args, cwd=None):
        r = run(["-q", "--max-path=10", "--json=-"] + args, cwd=cwd or self.tmp)
        self.assertEqual(r.returncode, 1, (args, r.stderr))
        return sorted(o["counted_path"] for o in read_json_list(r.stdout)[1])

    def test_from_and_folder_as_one_folder_however_spelt(self):
        mapped = ["T/sub/" + "f" * 40]
        cases = [
            (self.hr, "share/HR"),
            (self.hr, "./share/HR"),
            (self.hr + "/", "share/HR/"),
            ("share/HR", self.hr),
            ("./share/../share/HR", "share/HR"),
            ("share/HR", "link"),
            ("link", "share/HR"),
            ("share/HR", os.path.join(self.tmp, ".", "share", "empty", "..", "HR")),
        ]
        for from_, folder in cases:
            self.assertEqual(self.counted(["--map=%s=T" % from_, folder]), mapped, (from_, folder))
        # FROM beneath the FOLDER, and the FOLDER beneath FROM.
        self.assertEqual(self.counted(["--map=%s=T" % self.hr, "share"]), ["T/sub/" + "f" * 40, "share/empty"])
        self.assertEqual(self.counted(["--map=share=T", "./share/HR/sub"]), ["T/HR/sub/" + "f" * 40])
        self.assertEqual(self.counted(["--map=share/HR/sub=https://h.example/L%20b", "link"]),
                         ["L b/" + "f" * 40])

    def test_a_from_that_matches_no_folder_or_is_given_twice(self):
        cases = [
            (["--map=share/empty=T", "share/HR"], "--map FROM share/empty is none of the FOLDERs, nor beneath or above one"),
            (["--map=nowhere=T", "share"], "--map FROM nowhere names no folder"),
            (["--map=share/HR=T", "--map=./link/=U", "share"], "--map FROM ./link is given twice (also as share/HR)"),
        ]
        for args, message in cases:
            r = run(["-q", "--max-path=10"] + args, cwd=self.tmp)
            self.assertEqual((r.returncode, r.stdout), (2, b""), args)
            self.assertEqual(r.stderr.decode(), "kestovar-scan: %s\nTry 'kestovar-scan --help' for more information.\n" % message)

    def test_reports_name_only_the_maps_applied(self):
        # share/empty counts nothing: its map is given, matched, and never applied.
        out = os.path.join(self.tmp, "r")
        r = run(["-q", "--max-path=10", "--txt", out + ".txt", "--docx", out + ".docx", "--html", out + ".html",
                 "--map=share/HR=T", "--map=share/empty=E", "share/HR", "share/empty"], cwd=self.tmp)
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(out + ".txt", encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Paths under share/HR were counted as under T.", text)
        self.assertNotIn("share/empty", text)
        paragraphs = [p.text for p in docx.Document(out + ".docx").paragraphs]
        self.assertIn("Paths under share/HR were counted as under T.", paragraphs)
        self.assertFalse([p for p in paragraphs if "share/empty" in p])
        with open(out + ".html", encoding="utf-8") as f:
            page = f.read()
        self.assertIn("share/HR \u2192 T", page)
        self.assertNotIn("share/empty \u2192", page)

    def test_a_windows_to_ending_in_a_backslash(self):
        # 520 UTF-16 units counted under C:\X: on the limit, with or without the backslash.
        name = "n" * (520 - len("C:\\X\\sub\\"))
        os.rename(os.path.join(self.hr, "sub", "f" * 40), os.path.join(self.hr, "sub", name[:200]))
        os.rename(os.path.join(self.hr, "sub", name[:200]), os.path.join(self.hr, "sub", name[:255]))
        deep = os.path.join(self.hr, "sub", "d" * (len(name) - 256))
        os.mkdir(deep)
        open(os.path.join(deep, "e"), "w").close()
        for to in ["C:\\X", "C:\\X\\", "C:\\X\\\\"]:
            r = run(["-q", "--target=onedrive-sync", "--map=%s=%s" % (self.hr, to), self.hr])
            self.assertEqual((r.returncode, r.stdout), (0, b""), (to, r.stdout))


class ManyEntries(Tree):
    def setUp(self):
        super().setUp()
        # More entries than one batch, in folders of several sizes, some empty, some nested.
        for d, n in [("a", 5000), ("b", 3), ("c", 0), ("a/deep", 4500), ("e", 700)]:
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
            for i in range(n):
                open(os.path.join(self.root, d, "f%05d" % i), "w").close()
        os.symlink("a", os.path.join(self.root, "link"))

    def test_hits_come_in_the_walks_order(self):
        # Every entry breaks a name limit of 0: the rules run lists exactly what a threshold
        # run of 0 lists, in the same order, across batches and workers.
        plain = [line.rsplit(" (", 1)[0] for line in self.lines(run(["-q", "0", self.root, self.root + "/a"]))]
        r = run(["-q", "--max-name=0", self.root, self.root + "/a"])
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = self.lines(r)
        self.assertEqual([line.rsplit(" (", 1)[0] for line in lines], plain)
        self.assertGreater(len(plain), 4 * 4096)  # several batches
        for line in lines[::997]:
            name = line.rsplit(" (", 1)[0].rsplit("/", 1)[1]
            self.assertTrue(line.endswith(" (max-name: %d code points, limit 0, %d over)" % (len(name), len(name))), line)
        # The folder limit is told right for every folder and file on the way.
        r = run(["-q", "--max-path=1/0", self.root])
        folders = {l.rsplit(" (", 1)[0] for l in self.lines(r) if "limit 0," in l}
        self.assertEqual(folders, {self.root + "/" + d for d in ["a", "b", "c", "e", "link", "a/deep"]})

    def test_interrupted_and_unwritable(self):
        p = subprocess.Popen([SCAN, "--max-name=0"] + [self.root] * 400, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=ENV)
        first = p.stdout.read1(65536)
        self.assertTrue(first)
        p.send_signal(signal.SIGINT)
        rest, err = p.communicate(timeout=60)
        # Ended by SIGINT after cleaning up, as find is.
        self.assertEqual(p.returncode, -signal.SIGINT, err)
        lines = (first + rest).decode().split("\n")
        self.assertEqual(lines[-1], "")
        for line in lines[:-1]:
            self.assertRegex(line, r" \(max-name: \d+ code points, limit 0, \d+ over\)$")
        self.assertRegex(err.decode(), r"Scan stopped: [\d,]+ entries checked, [\d,]+ paths breaking a rule found")
        with open("/dev/full", "wb") as full:
            r = subprocess.run([SCAN, "--max-name=0", self.root], stdout=full, stderr=subprocess.PIPE,
                               timeout=60, env=ENV)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"kestovar-scan: write error: No space left on device\n", r.stderr)


class Outputs(Tree):
    def setUp(self):
        super().setUp()
        self.bad = self.touch(b"inv\xff:lid")
        self.touch('comma,"quote"?')
        self.touch("line\nbreak|")
        self.touch("CON")
        self.touch("plain.txt")

    def test_csv_and_json_read_back(self):
        out = self.tmp + "/out"
        r = run(["-q", "--target=windows", "--csv", out + ".csv", "--json=" + out + ".jsonl",
                 "--map", self.root + "=D:\\Data", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(out + ".csv", "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        rows = list(csv.DictReader(io.StringIO(data[3:].decode("utf-8"), newline="")))
        self.assertEqual(list(rows[0].keys()), ["path", "rule", "unit", "length", "limit", "over", "detail", "counted_path"])
        got = sorted((row["path"][len(self.root) + 1:], row["rule"], row["unit"], row["length"], row["limit"],
                      row["over"], row["detail"], row["counted_path"]) for row in rows)
        self.assertEqual(got, sorted([
            ("CON", "windows-names", "", "1", "0", "1", "CON", "D:\\Data\\CON"),
            ('comma,"quote"?', "windows-chars", "", "3", "0", "3", '" ?', 'D:\\Data\\comma,"quote"?'),
            ("inv\ufffd:lid", "windows-chars", "", "1", "0", "1", ":", "D:\\Data\\inv\ufffd:lid"),
            ("line\nbreak|", "windows-chars", "", "2", "0", "2", "U+000A |", "D:\\Data\\line\nbreak|"),
        ]))
        with open(out + ".jsonl", "rb") as f:
            header, objects = read_json_list(f.read())
        self.assertEqual((header["rules"], header["maps"], header["threshold"]),
                         (["--target=windows"], [{"from": self.root, "to": "D:\\Data"}], None))
        self.assertEqual(len(objects), 4)
        for o in objects:
            raw = base64.b64decode(o["path_base64"]) if "path_base64" in o else o["path"].encode()
            self.assertTrue(os.path.lexists(raw), raw)  # lossless: names the very entry
            self.assertEqual(o["path"], shown(raw))
            self.assertEqual(o["counted_path"], "D:\\Data\\" + shown(raw)[len(self.root) + 1:])
        by_name = {o["path"][len(self.root) + 1:]: o for o in objects}
        self.assertEqual(base64.b64decode(by_name["inv\ufffd:lid"]["path_base64"]), self.bad)
        self.assertNotIn("path_base64", by_name["CON"])
        self.assertEqual(by_name["CON"]["breaks"], [{"rule": "windows-names", "target": "windows", "length": 1,
                                                      "limit": 0, "over": 1, "detail": "CON"}])

    def test_limit_fields_in_json_and_csv(self):
        name = "\U0001F600" * 60  # 120 UTF-16 units, 240 bytes
        self.touch(name)
        r = run(["-q", "--max-name=100/200:utf16", "--max-path=10:bytes", "--json=-", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        objects = {o["path"][len(self.root) + 1:]: o for o in read_json_list(r.stdout)[1]}
        self.assertEqual(objects[name]["breaks"], [
            {"rule": "max-name", "target": "", "unit": "utf16", "length": 120, "limit": 100, "over": 20},
            {"rule": "max-path", "target": "", "unit": "bytes", "length": len(self.root.encode()) + 241,
             "limit": 10, "over": len(self.root.encode()) + 231},
        ])

    def test_threshold_run_json(self):
        os.mkdir(os.path.join(self.root, "sub"))
        os.symlink("sub", os.path.join(self.root, "to-sub"))
        r = run(["-q", "--json=-", "0", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        header, objects = read_json_list(r.stdout)
        self.assertEqual((header["threshold"], header["rules"], header["operands"]), (0, [], [self.root]))
        self.assertEqual(len(objects), 7)
        self.assertEqual(sum(1 for o in objects if "folder" in o), 1)
        for o in objects:
            raw = base64.b64decode(o["path_base64"]) if "path_base64" in o else o["path"].encode()
            self.assertTrue(os.path.lexists(raw))
            self.assertEqual(o["length"], len(shown(raw)))
            # Folders say so; files and links (to folders too) do not.
            self.assertEqual(o.get("folder", False), os.path.isdir(raw) and not os.path.islink(raw), raw)

    def test_text_and_word_reports_tell_the_same_facts(self):
        out = self.tmp + "/r"
        r = run(["-q", "--target=windows", "--target=ustar", "--txt", out + ".txt", "--docx", out + ".docx",
                 "--map", self.root + "=/backup", self.root])
        self.assertEqual(r.returncode, 1, r.stderr)
        with open(out + ".txt", encoding="utf-8") as f:
            text = f.read().split("\n")
        self.assertEqual(text[0], "There were 4 paths that break a rule of windows, ustar.")
        self.assertEqual(text[1], "The rules checked:")
        self.assertEqual(text[2], "windows-path: a path of at most 259 (247 for a folder) UTF-16 units; broken by 0 paths.")
        self.assertIn("windows-chars: no name holds < > : \" / \\ | ? * or a control character (U+0001 to U+001F); broken by 3 paths.", text)
        self.assertIn("windows-names: no name is CON, CON.*, PRN, PRN.*, AUX, AUX.*, NUL, NUL.*, COM1, COM1.*, COM2, COM2.*, COM3, COM3.*, COM4, COM4.*, COM5, COM5.*, COM6, COM6.*, COM7, COM7.*, COM8, COM8.*, COM9, COM9.*, COM\u00b9, COM\u00b9.*, COM\u00b2, COM\u00b2.*, COM\u00b3, COM\u00b3.*, LPT1, LPT1.*, LPT2, LPT2.*, LPT3, LPT3.*, LPT4, LPT4.*, LPT5, LPT5.*, LPT6, LPT6.*, LPT7, LPT7.*, LPT8, LPT8.*, LPT9, LPT9.*, LPT\u00b9, LPT\u00b9.*, LPT\u00b2, LPT\u00b2.*, LPT\u00b3, LPT\u00b3.* (in any case; * stands for any characters); broken by 1 path.", text)
        self.assertIn("ustar-path: a path of at most 100 UTF-8 bytes, or one that splits at a / into at most 155 and 100; broken by 0 paths.", text)
        self.assertIn("Paths under %s were counted as under /backup." % self.root, text)
        heading = text.index("The following is the list of these paths:")
        self.assertEqual(text[heading + 1], "")
        self.assertIn("%s/CON | windows-names: is CON | counted as /backup/CON" % self.root, text)
        self.assertIn("%s/inv\ufffd:lid | windows-chars: holds : | counted as /backup/inv\ufffd:lid" % self.root, text)
        document = docx.Document(out + ".docx")
        paragraphs = [p.text for p in document.paragraphs]
        self.assertEqual(paragraphs[0], text[0])
        rules, paths = document.tables
        self.assertEqual([c.text for c in rules.rows[0].cells], ["Rule", "What it asks", "Paths"])
        self.assertEqual([c.text for c in rules.rows[4].cells][::2], ["windows-names", "1"])
        self.assertEqual([c.text for c in paths.rows[0].cells], ["File/Folder Path", "Rule", "Found", "Limit", "Over"])
        rows = sorted(tuple(c.text for c in row.cells) for row in paths.rows[1:])
        self.assertEqual(len(rows), 4)  # one per rule broken, here one each
        self.assertIn((self.root + "/CON", "windows-names", "is CON", "", ""), rows)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
