#!/usr/bin/env python3
"""kestovar-scan --propose, --apply and --undo as a subprocess, on real trees.

Everything is judged here by a checker of its own: the tree is walked again and measured in
Python, the names are compared with the destination's rules as written below, and manifests
(path, inode number, content hash, modification time) are compared whole.

    fix_cli_test.py KESTOVAR_SCAN [KILL_TRIALS]
"""
import csv
import hashlib
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

SCAN = os.path.abspath(sys.argv[1])
KILL_TRIALS = int(sys.argv[2]) if len(sys.argv) > 2 else 12
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def run(args, cwd=None, user=None, timeout=600):
    pre = None
    if user is not None:
        def pre():
            os.setgid(user)
            os.setuid(user)
    return subprocess.run([SCAN] + args, capture_output=True, timeout=timeout, env=ENV, cwd=cwd,
                          preexec_fn=pre)


# --- the checker's own measures -------------------------------------------------------------

def text(raw):
    """The shown text of raw bytes: each byte that is not UTF-8 is one U+FFFD."""
    return "".join("\ufffd" if "\udc80" <= c <= "\udcff" else c
                   for c in raw.decode("utf-8", "surrogateescape"))


def utf16(raw):
    return sum(2 if ord(c) > 0xFFFF else 1 for c in text(raw))


def chars(raw):
    return len(text(raw))


WIN_CHARS = set('<>:"/\\|?*') | {chr(c) for c in range(1, 32)}
SP_CHARS = set('"*:<>?/\\|')
WIN_NAMES = {"CON", "PRN", "AUX", "NUL"} | {b + d for b in ("COM", "LPT")
                                           for d in "123456789\u00b9\u00b2\u00b3"}
SP_NAMES = {"CON", "PRN", "AUX", "NUL", ".LOCK", "DESKTOP.INI"} | {
    b + d for b in ("COM", "LPT") for d in "0123456789"}


def ascii_upper(s):
    return "".join(c.upper() if c.isascii() else c for c in s)


def name_breaks(name, target):
    """The name rules of a target that a name breaks."""
    t = text(name)
    broken = []
    if target == "windows":
        if any(c in WIN_CHARS for c in t):
            broken.append("chars")
        u = ascii_upper(t)
        if u in WIN_NAMES or u.split(".")[0] in WIN_NAMES and "." in u:
            broken.append("names")
        if t.endswith(" ") or t.endswith("."):
            broken.append("ends")
        if utf16(name) > 255:
            broken.append("name")
    elif target == "sharepoint":
        if any(c in SP_CHARS for c in t):
            broken.append("chars")
        u = ascii_upper(t)
        if u in SP_NAMES or u.startswith("~$") or "_VTI_" in u:
            broken.append("names")
        if t.startswith(" ") or t.endswith(" "):
            broken.append("ends")
    return broken


def path_over(path, is_dir, target, threshold):
    """By how much a path (as walked, relative) is over the target's path limit."""
    if target == "windows":
        return utf16(path) - (247 if is_dir else 259)
    if target == "sharepoint":
        return utf16(path) - 400
    return chars(path) - threshold


def fold(raw):
    return unicodedata.normalize("NFC", unicodedata.normalize("NFC", text(raw)).casefold())


def walk(top):
    """Every entry beneath top: (path, is_dir)."""
    out = []
    for root, dirs, files in os.walk(top):
        for d in dirs:
            out.append((os.path.join(root, d), True))
        for f in files:
            out.append((os.path.join(root, f), False))
    return out


def manifest(top):
    """path -> (inode, content hash, mtime), for every entry beneath top and top itself."""
    m = {}
    for root, dirs, files in os.walk(top):
        for name in [b""] + dirs + files:
            p = os.path.join(root, name) if name else root
            st = os.lstat(p)
            h = b""
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    h = hashlib.sha256(f.read()).digest()
            m[p] = (st.st_ino, h, st.st_mtime_ns)
    return m


# --- lists ----------------------------------------------------------------------------------

def field_bytes(s):
    """A list's text back to bytes: \\xNN a byte, \\\\ a backslash."""
    out = bytearray()
    i = 0
    while i < len(s):
        if s[i] == "\\" and s[i + 1] == "\\":
            out += b"\\"
            i += 2
        elif s[i] == "\\" and s[i + 1] == "x":
            out.append(int(s[i + 2:i + 4], 16))
            i += 4
        else:
            out += s[i].encode()
            i += 1
    return bytes(out)


def field_text(raw):
    out = []
    for c in raw.decode("utf-8", "surrogateescape"):
        if "\udc80" <= c <= "\udcff":
            out.append("\\x%02X" % (ord(c) - 0xDC00))
        elif c == "\\":
            out.append("\\\\")
        else:
            out.append(c)
    return "".join(out)


def read_list(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(b".jsonl"):
        rows = [json.loads(line) for line in data.decode().splitlines() if line.strip()]
        return [{"what": r["what"], "path": r.get("path", ""), "device": r.get("device", ""),
                 "inode": r.get("inode", ""), "born": r.get("born", ""), "old name": r.get("old", ""),
                 "new name": r.get("new", ""), "reason": r.get("reason", "")} for r in rows]
    assert data.startswith(b"\xef\xbb\xbf")
    return list(csv.DictReader(io.StringIO(data[3:].decode(), newline="")))


def write_list(path, rows):
    out = io.StringIO(newline="")
    w = csv.DictWriter(out, ["what", "path", "device", "inode", "born", "old name", "new name",
                             "reason"],
                       lineterminator="\r\n")
    w.writeheader()
    for r in rows:
        w.writerow(r)
    with open(path, "wb") as f:
        f.write(b"\xef\xbb\xbf" + out.getvalue().encode())


def renames(rows):
    return [(field_bytes(r["path"]), field_bytes(r["new name"])) for r in rows
            if r["what"] == "rename"]


def renamed_path(path, table):
    """A path as it is once every rename of table (path -> new name) is done."""
    parts = path.split(b"/")
    out = []
    for i in range(len(parts)):
        original = b"/".join(parts[:i + 1])
        out.append(table.get(original, parts[i]))
    return b"/".join(out)


def expected_after(before, rows, base):
    """A manifest (of absolute paths beneath base) once the list's renames are done."""
    table = {os.path.join(base, p): n for p, n in renames(rows)}
    return {renamed_path(p, table): v for p, v in before.items()}


# --- trees ----------------------------------------------------------------------------------

WORDS = ["Quarterly", "Reports", "legal", "Team", "shared", "drive", "archive", "2019",
         "do not use", "Projekt", "Übersicht", "résumé", "漢字資料", "報告書", "😀", "👍🏽",
         "👨‍👩‍👧", "e\u0301te\u0301", "Ångström", "naïve", "final", "version", "copy (2)"]
SPECIAL = [b"CON", b"nul.txt", b"COM1.log", b"what?.txt", b"a:b", b"pipe|name", b"star*",
           b"trailing. ", b"trailing ", b" leading", b"~$lock.docx", b"_vti_cnf",
           b"bad\xffbyte", b"lone\xc3", b"desktop.ini"]


def random_name(rng, longest):
    words = []
    while len(" ".join(words)) < rng.randint(4, longest):
        words.append(rng.choice(WORDS))
    return " ".join(words).encode()


def make_tree(top, seed, depth, longest, specials=True):
    rng = random.Random(seed)
    os.makedirs(top)

    def fill(folder, level):
        names = set()
        for _ in range(rng.randint(2, 4) if level > 1 else 6):
            if specials and rng.random() < 0.15:
                n = rng.choice(SPECIAL)
            else:
                n = random_name(rng, longest)
            if rng.random() < 0.1 and names:
                # A twin in case only, or in NFC versus NFD, of a sibling.
                other = rng.choice(sorted(names))
                t = text(other)
                n = (t.swapcase() if rng.random() < 0.5 else unicodedata.normalize(
                    "NFD" if t == unicodedata.normalize("NFC", t) else "NFC", t)).encode()
            if n in names:
                continue
            names.add(n)
            p = os.path.join(folder, n)
            if level < depth and rng.random() < 0.5:
                os.mkdir(p)
                fill(p, level + 1)
            else:
                with open(p + (b".docx" if rng.random() < 0.5 else b""), "wb") as f:
                    f.write(os.urandom(rng.randint(0, 64)))

    fill(top, 1)


# --- the tests ------------------------------------------------------------------------------

class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-fix-").encode()
        os.chmod(self.tmp, 0o755)
        self.top = b"share"

    def tearDown(self):
        subprocess.run(["chmod", "-R", "u+rwx", self.tmp])
        shutil.rmtree(self.tmp)

    def at(self, *names):
        return os.path.join(self.tmp, *names)

    def scan(self, args, **kw):
        return run(args, cwd=self.tmp, **kw)

    def propose(self, rule_args, name=b"list.csv"):
        r = self.scan(["-q", "--propose=" + name.decode()] + rule_args + [self.top.decode()])
        self.assertIn(r.returncode, (0, 1), r.stderr)
        return read_list(self.at(name))


class RandomTrees(Base):
    """After propose and apply, a rescan finds no hit that a rename could fix; every new name
    keeps the rules and the minimum; no new name clashes with a sibling by the destination's
    rule; undo gives back the identical manifest."""

    CASES = [  # target, threshold, seed, depth, longest name
        ("windows", None, 1, 7, 60), ("windows", None, 2, 8, 90),
        ("sharepoint", None, 3, 9, 90), ("sharepoint", None, 4, 10, 120),
        ("threshold", 80, 5, 5, 40), ("threshold", 120, 6, 6, 60),
    ]

    def check_case(self, target, threshold, seed, depth, longest):
        top = self.at(self.top)
        make_tree(top, seed, depth, longest, specials=target != "threshold")
        before = manifest(top)
        args = ["--target=" + target] if threshold is None else [str(threshold)]
        rows = self.propose(args)
        unfixable = {field_bytes(r["path"]) for r in rows if r["what"] == "unfixable"}
        # Each new name: no separator, within the minimum where it was only cut, whole
        # characters only.
        for old_path, new in renames(rows):
            old = os.path.basename(old_path)
            self.assertNotIn(b"/", new)
            self.assertNotIn(new, (b"", b".", b".."))
            r = next(r for r in rows if field_bytes(r["path"]) == old_path)
            if r["reason"].split(";")[0] in ("threshold", target + "-path"):
                self.assertGreaterEqual(chars(new), min(8, chars(old)), (old, new))
                # A cut name is the old one's start (and its extension): no character split.
                stem = new
                if new.endswith(b".docx") and old.endswith(b".docx"):
                    stem = new[:-5]
                self.assertTrue(old.startswith(stem.rstrip(b" .-_,(")), (old, new))
                rest = text(old[len(stem):])
                if rest:
                    self.assertNotIn(unicodedata.category(rest[0]), ("Mn", "Mc", "Me"))
                    self.assertNotIn(rest[0], "\u200d\ufe0f")
                    self.assertFalse(text(stem).endswith("\u200d"))
                self.assertEqual(text(stem).count("\ufffd"), text(old[:len(stem)]).count(
                    "\ufffd"))
        table = dict(renames(rows))
        r = self.scan(["--apply=list.csv"])
        self.assertIn(r.returncode, (0, 1), r.stderr)
        self.assertNotIn(b"skipped '", r.stderr)
        after = manifest(top)
        self.assertEqual(after, expected_after(before, rows, self.tmp))
        # The rescan: what breaks now is only what the list says no rename fixes.
        unfixable_now = {renamed_path(p, table) for p in unfixable}
        for path, is_dir in walk(top):
            rel = os.path.relpath(path, self.tmp)
            if path_over(rel, is_dir, target, threshold) > 0:
                self.assertIn(path, {self.at(p) for p in unfixable_now}, rel)
            self.assertEqual(name_breaks(os.path.basename(path), target), [], rel)
        # No two siblings the same name at the destination, where a renamed one is one of them.
        if target != "threshold":
            renamed_now = {self.at(renamed_path(p, table)) for p in table}
            for root, dirs, files in os.walk(top):
                keys = {}
                for n in dirs + files:
                    keys.setdefault(fold(n), []).append(os.path.join(root, n))
                for same in keys.values():
                    if len(same) > 1:
                        self.assertFalse(renamed_now & set(same), same)
        # Undo: the identical manifest, twice over.
        for _ in range(2):
            r = self.scan(["-q", "--undo=list.csv.journal"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(manifest(top), before)

    def test_random_trees(self):
        for k, case in enumerate(self.CASES):
            with self.subTest(case=case):
                self.top = b"share%d" % k
                self.check_case(*case)

    def test_json_lines_list_and_its_journal(self):
        top = self.at(self.top)
        make_tree(top, 11, 8, 90)
        before = manifest(top)
        rows = self.propose(["--target=windows"], b"list.jsonl")
        self.assertTrue(renames(rows))
        r = self.scan(["-q", "--apply=list.jsonl", "--journal=undo.log"])
        self.assertIn(r.returncode, (0, 1), r.stderr)
        self.assertEqual(manifest(top), expected_after(before, rows, self.tmp))
        self.assertEqual(self.scan(["-q", "--undo=undo.log"]).returncode, 0)
        self.assertEqual(manifest(top), before)


class Proposal(Base):
    """What the proposal makes of names, shown on small fixtures."""

    def test_a_long_list_without_threads_is_the_same_list(self):
        # A long list's rows are made on a few threads. Where none can be had (a low
        # `ulimit -u`, shown by a preloaded pthread_create that fails), the one thread makes
        # them all: the same list, not an abort.
        top = self.at(self.top)
        for i in range(17):
            d = os.path.join(top, b"folder %02d" % i)
            os.makedirs(d)
            for k in range(1000):
                open(os.path.join(d, b"file %04d" % k), "wb").close()
        args = ["-q", "--propose=list.csv", "0", self.top.decode()]
        r = self.scan(args)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        with open(self.at(b"list.csv"), "rb") as f:
            threaded = f.read()
        self.assertGreater(threaded.count(b"\n"), 17000)
        os.unlink(self.at(b"list.csv"))
        env = dict(ENV, LD_PRELOAD=os.environ["KESTOVAR_THREAD_SHIM"],
                   KESTOVAR_THREADS_ALLOWED="0")
        r = subprocess.run([SCAN] + args, cwd=self.tmp, capture_output=True, env=env,
                           timeout=600)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        with open(self.at(b"list.csv"), "rb") as f:
            self.assertEqual(f.read(), threaded)

    def test_names_and_clashes(self):
        top = self.at(self.top)
        long_folder = b"Team shared drive - legal department archive"
        os.makedirs(os.path.join(top, long_folder))
        for n in [b"CON.txt", b"what?.txt", b"trailing. ", b"~$budget.xlsx", b"_vti_cnf",
                  b"a:b", b"a_b"]:
            open(os.path.join(top, long_folder, n), "wb").close()
        rows = self.propose(["--target=windows", "--target=sharepoint"])
        new = {os.path.basename(p): n for p, n in renames(rows)}
        self.assertEqual(new[b"CON.txt"], b"CON_.txt")
        self.assertEqual(new[b"what?.txt"], b"what_.txt")
        self.assertEqual(new[b"trailing. "], b"trailing")
        self.assertEqual(new[b"~$budget.xlsx"], b"~_budget.xlsx")
        self.assertEqual(new[b"_vti_cnf"], b"_vti-cnf")
        # a:b would become a_b, which is there: the next free name.
        self.assertEqual(new[b"a:b"], b"a_b~2")

    def test_case_twins_at_the_destination(self):
        top = self.at(self.top)
        os.makedirs(top)
        for n in [b"Report:1", b"report_1"]:
            open(os.path.join(top, n), "wb").close()
        # Windows takes Report_1 and report_1 as one name; Linux does not.
        rows = self.propose(["--target=windows"])
        self.assertEqual(renames(rows), [(b"share/Report:1", b"Report_1~2")])
        rows = self.propose(["--forbid-chars=:"])
        self.assertEqual(renames(rows), [(b"share/Report:1", b"Report_1")])

    def test_cuts_spread_over_the_longest_names(self):
        top = self.at(self.top)
        a = b"Alpha project documents"  # 23
        b = b"Beta"
        c = b"Customer correspondence 2019 to 2021"  # 36
        os.makedirs(os.path.join(top, a, b, c))
        open(os.path.join(top, a, b, c, b"notes.txt"), "wb").close()
        rows = self.propose(["60"])
        new = {os.path.basename(p): n for p, n in renames(rows)}
        self.assertNotIn(b, new)  # short names are left alone
        self.assertIn(a, new)
        self.assertIn(c, new)     # both long ones give, not one alone
        final = renamed_path(b"share/" + a + b"/" + b + b"/" + c + b"/notes.txt",
                             dict(renames(rows)))
        self.assertLessEqual(chars(final), 60)
        for n in new.values():
            self.assertFalse(n.endswith(b" "), n)

    def test_unfixable_hits_say_what_they_need(self):
        top = self.at(self.top)
        deep = os.path.join(top, *([b"abcdefgh"] * 8))
        os.makedirs(deep)
        open(os.path.join(deep, b"x"), "wb").close()
        rows = self.propose(["--min-name=8", "40"])
        bad = [r for r in rows if r["what"] == "unfixable"]
        self.assertTrue(bad)
        self.assertIn("over with every name on its path cut to 8 characters", bad[0]["reason"])
        self.assertEqual(renames(rows), [])


class HandEdited(Base):
    """A list edited by hand is refused as a whole, naming the row, before any rename."""

    def setUp(self):
        super().setUp()
        top = self.at(self.top)
        for f in [b"Quarterly reports of the legal team/2019 summary of all the cases.docx",
                  b"Quarterly reports of the legal team/2020 summary of all the cases.docx",
                  b"Board minutes and decisions/minutes of the March meeting.docx"]:
            os.makedirs(os.path.dirname(os.path.join(top, f)), exist_ok=True)
            open(os.path.join(top, f), "wb").close()
        self.rows = self.propose(["--target=windows", "--max-path=50"])
        self.assertGreaterEqual(len(renames(self.rows)), 3)
        self.before = manifest(top)

    def refused(self, rows, row_number, why):
        write_list(self.at(b"edited.csv"), rows)
        r = self.scan(["--apply=edited.csv"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"row %d:" % row_number, r.stderr)
        self.assertIn(why.encode(), r.stderr)
        self.assertIn(b"nothing was renamed", r.stderr)
        self.assertEqual(manifest(self.at(self.top)), self.before)
        self.assertFalse(os.path.exists(self.at(b"edited.csv.journal")))

    def test_each_edit_is_refused_naming_its_row(self):
        first = next(i for i, r in enumerate(self.rows) if r["what"] == "rename")
        second = next(i for i, r in enumerate(self.rows) if r["what"] == "rename" and i > first
                      and os.path.dirname(field_bytes(r["path"])) ==
                      os.path.dirname(field_bytes(self.rows[first]["path"])))
        row = first + 2  # the header is row 1
        cases = [
            ("new name", "x" * 300, "long, over windows-path's limit"),
            ("new name", "what?", "breaks windows-chars"),
            ("new name", "a/b", "holds a separator"),
            ("new name", "..", "the new name is '..'"),
            ("new name", "", "the new name is empty"),
            ("new name", "CON", "breaks windows-names"),
            ("path", "/etc/passwd", "lies outside the folders that were scanned"),
            ("path", "share/../etc/passwd", "is not a plain path"),
            ("device", "x", "three whole numbers"),
        ]
        for column, value, why in cases:
            with self.subTest(column=column, value=value):
                rows = [dict(r) for r in self.rows]
                rows[first][column] = value
                self.refused(rows, row, why)
        with self.subTest("clash"):
            rows = [dict(r) for r in self.rows]
            rows[second]["new name"] = rows[first]["new name"].upper()
            self.refused(rows, second + 2, "clashes with the new name of row %d" % row)

    def test_a_list_cut_short(self):
        with open(self.at(b"list.csv"), "rb") as f:
            data = f.read()
        for cut, why in [(data.rindex(b"\r\nend,") + 2, b"end row is missing"),
                         (len(data) // 2, b"row ")]:
            with open(self.at(b"edited.csv"), "wb") as f:
                f.write(data[:cut])
            r = self.scan(["--apply=edited.csv"])
            self.assertEqual(r.returncode, 2)
            self.assertIn(why, r.stderr)
            self.assertEqual(manifest(self.at(self.top)), self.before)

    def test_operands_are_refused(self):
        for args in (["--apply=list.csv", "share"], ["--apply=list.csv", "--target=windows"],
                     ["--undo=j", "10"], ["--dry-run", "10", "share"]):
            r = self.scan(args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(b"Try 'kestovar-scan --help'", r.stderr)

    def test_dry_run_changes_nothing(self):
        r = self.scan(["--apply=list.csv", "--dry-run"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"would rename: ", r.stdout)
        self.assertEqual(manifest(self.at(self.top)), self.before)
        self.assertFalse(os.path.exists(self.at(b"list.csv.journal")))


class ChangedSince(Base):
    """Entries changed between propose and apply are skipped and named; nothing else is
    touched; the rest is done."""

    def test_each_change_is_skipped(self):
        top = self.at(self.top)
        names = [b"Folder number %d with a long descriptive name" % i for i in range(5)]
        for n in names:
            os.makedirs(os.path.join(top, n, b"inner folder with a long name too"))
            open(os.path.join(top, n, b"inner folder with a long name too", b"file.txt"),
                 "wb").close()
        rows = self.propose(["60"])
        table = dict(renames(rows))
        self.assertTrue(all(b"share/" + n in table for n in names))
        p = [os.path.join(top, n) for n in names]
        os.rename(p[0], p[0] + b" moved")                    # renamed
        shutil.rmtree(p[1])                                   # removed
        shutil.rmtree(p[2])                                   # replaced, same name
        os.makedirs(os.path.join(p[2], b"inner folder with a long name too"))
        os.makedirs(self.at(b"elsewhere", b"inner folder with a long name too"))
        shutil.rmtree(p[3])                                   # a link in its place
        os.symlink(self.at(b"elsewhere"), p[3])
        elsewhere = manifest(self.at(b"elsewhere"))
        before = manifest(top)
        r = self.scan(["--apply=list.csv"])
        self.assertEqual(r.returncode, 2)
        for n in names[:4]:
            self.assertIn(b"skipped 'share/" + n, r.stderr)
        self.assertNotIn(b"skipped 'share/" + names[4], r.stderr)
        self.assertEqual(manifest(self.at(b"elsewhere")), elsewhere)
        after = manifest(top)
        # Only the untouched folder and what lies in it were renamed.
        done = {self.at(k): v for k, v in table.items() if k.startswith(b"share/" + names[4])}
        want = {renamed_path(k, done): v for k, v in before.items()}
        self.assertEqual(sorted(set(after) ^ set(want)), [])
        self.assertEqual(after, want)

    def test_a_name_taken_since(self):
        top = self.at(self.top)
        os.makedirs(os.path.join(top, b"A folder with a name far too long for it"))
        rows = self.propose(["20"])
        [(path, new)] = renames(rows)
        os.mkdir(self.at(os.path.dirname(path), new))
        r = self.scan(["--apply=list.csv"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"is taken", r.stderr)
        self.assertTrue(os.path.isdir(self.at(path)))
        self.assertEqual(os.listdir(self.at(os.path.dirname(path), new)), [])
        # Undo: a name someone took since the apply is never overwritten.
        os.rmdir(self.at(os.path.dirname(path), new))
        self.assertEqual(self.scan(["-q", "--apply=list.csv"]).returncode, 0)
        os.mkdir(self.at(path))
        r = self.scan(["--undo=list.csv.journal"])
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"has been taken since", r.stderr)
        self.assertTrue(os.path.isdir(self.at(os.path.dirname(path), new)))

    def test_permission_denied_as_an_unprivileged_user(self):
        top = self.at(self.top)
        for n in [b"open", b"closed"]:
            os.makedirs(os.path.join(top, n, b"a folder with a long enough name"))
        rows = self.propose(["30"])
        self.assertEqual(len(renames(rows)), 2)
        subprocess.run(["chmod", "-R", "a+rwX", self.tmp], check=True)
        os.chmod(os.path.join(top, b"closed"), 0o755)  # root's: nobody may rename in it
        r = self.scan(["--apply=list.csv"], user=65534)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"skipped 'share/closed/", r.stderr)
        self.assertIn(b"Permission denied", r.stderr)
        self.assertIn(b"Renamed 1, 0 renamed already, 0 kept as they were, 1 skipped", r.stderr)
        self.assertTrue(os.path.isdir(os.path.join(top, b"closed", b"a folder with a long enough name")))
        self.assertFalse(os.path.exists(os.path.join(top, b"open", b"a folder with a long enough name")))


class Kills(Base):
    """A kill at any moment of an apply or of an undo: running it again gives exactly the fully
    applied or the original manifest, nothing lost or duplicated."""

    def build(self, folders=40, files=60):
        top = self.at(self.top)
        for i in range(folders):
            d = os.path.join(top, b"department folder %02d with a long name" % i)
            os.makedirs(d)
            for k in range(files):
                with open(os.path.join(d, b"document %03d of the department archive.txt" % k),
                          "wb") as f:
                    f.write(b"%d %d" % (i, k))
        rows = self.propose(["50"])
        self.assertGreater(len(renames(rows)), 2000)
        return top, rows

    @staticmethod
    def names(m):
        """A manifest without the folders' modification times: a run killed between a rename
        and the end of its folder's turn leaves that folder's time changed (nothing else)."""
        return {p: (v if v[1] else v[:2]) for p, v in m.items()}

    def check_after_kill(self, top, before, rows):
        applied = expected_after(before, rows, self.tmp)
        r = self.scan(["-q", "--apply=list.csv"])
        self.assertIn(r.returncode, (0, 1), r.stderr)
        got = self.names(manifest(top))
        want = self.names(applied)
        self.assertEqual(len(got), len(want))
        self.assertEqual(sorted(set(got) ^ set(want))[:5], [])
        self.assertEqual(got, want)
        r = self.scan(["-q", "--undo=list.csv.journal"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.names(manifest(top)), self.names(before))
        os.unlink(self.at(b"list.csv.journal"))

    def killed(self, args, at=None, inject=None):
        if inject:
            cmd = ["strace", "-f", "-o", "/dev/null", "-e", "trace=" + inject[0], "-e",
                   "inject=%s:signal=KILL:when=%d" % inject, SCAN] + args
            subprocess.run(cmd, cwd=self.tmp, capture_output=True, timeout=600)
            return
        p = subprocess.Popen([SCAN] + args, cwd=self.tmp, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        time.sleep(at)
        p.send_signal(signal.SIGKILL)
        p.wait()

    def test_kills_during_apply_and_undo(self):
        top, rows = self.build()
        before = manifest(top)
        n = len(renames(rows))
        started = time.monotonic()
        self.assertEqual(self.scan(["-q", "--apply=list.csv"]).returncode, 0)
        took = time.monotonic() - started
        self.assertEqual(self.scan(["-q", "--undo=list.csv.journal"]).returncode, 0)
        os.unlink(self.at(b"list.csv.journal"))
        rng = random.Random(23)
        trials = [("apply", rng.uniform(0, took), None) for _ in range(KILL_TRIALS // 2)]
        trials += [("undo", rng.uniform(0, took), None) for _ in range(KILL_TRIALS // 4)]
        trials += [("apply", None, ("renameat2", k)) for k in (1, 2, n // 2, n)]
        trials += [("apply", None, ("fdatasync", k)) for k in (1, 2, 3)]
        trials += [("undo", None, ("renameat2", k)) for k in (1, n // 3)]
        trials += [("undo", None, ("fdatasync", k)) for k in (2,)]
        for step, at, inject in trials:
            with self.subTest(step=step, at=at, inject=inject):
                if step == "apply":
                    self.killed(["-q", "--apply=list.csv"], at, inject)
                    self.check_after_kill(top, before, rows)
                else:
                    self.assertEqual(self.scan(["-q", "--apply=list.csv"]).returncode, 0)
                    self.killed(["-q", "--undo=list.csv.journal"], at, inject)
                    # Undo again finishes it; apply after that starts over cleanly.
                    r = self.scan(["-q", "--undo=list.csv.journal"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.names(manifest(top)), self.names(before))
                    os.unlink(self.at(b"list.csv.journal"))

    def test_kills_across_batches(self):
        # More renames than one batch of intents: the next batch's intents are synced while
        # this one is renamed. A kill at any moment of that still leaves a journal from which
        # apply again gives exactly the applied tree, and undo the original one.
        top, rows = self.build(folders=9, files=1000)
        self.assertGreater(len(renames(rows)), 8192)
        before = manifest(top)
        started = time.monotonic()
        self.assertEqual(self.scan(["-q", "--apply=list.csv"]).returncode, 0)
        took = time.monotonic() - started
        self.assertEqual(self.scan(["-q", "--undo=list.csv.journal"]).returncode, 0)
        self.assertEqual(self.names(manifest(top)), self.names(before))
        os.unlink(self.at(b"list.csv.journal"))
        rng = random.Random(9)
        for at in [rng.uniform(0, took) for _ in range(max(3, KILL_TRIALS // 4))]:
            with self.subTest(at=at):
                self.killed(["-q", "--apply=list.csv"], at)
                self.check_after_kill(top, before, rows)

    def test_a_failed_sync_of_the_next_batch_stops_before_its_renames(self):
        # The next batch's intents are synced on a thread of their own while this batch is
        # renamed (or put back). Where that sync fails, none of the next batch's renames may
        # start, since their intents may not be on the disk; running it again finishes exactly.
        top, rows = self.build(folders=9, files=1000)
        total = len(renames(rows))
        self.assertGreater(total, 8192)
        before = manifest(top)
        env = dict(ENV, LD_PRELOAD=os.environ["KESTOVAR_SYNC_SHIM"],
                   KESTOVAR_FAIL_SYNC_OFF_MAIN="1")
        for step, args, said in (("apply", "--apply=list.csv", "nothing more was renamed"),
                                 ("undo", "--undo=list.csv.journal",
                                  "nothing more was put back")):
            with self.subTest(step=step):
                if step == "undo":
                    self.assertEqual(self.scan(["-q", "--apply=list.csv"]).returncode, 0)
                r = subprocess.run(["strace", "-f", "-qq", "-c", "-e", "trace=renameat2", SCAN,
                                    "-q", args], cwd=self.tmp, capture_output=True, env=env,
                                   timeout=600)
                err = r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, 2, err)
                self.assertIn("Input/output error; " + said, err)
                done = [int(line.split()[3]) for line in err.splitlines()
                        if line.split() and line.split()[-1] == "renameat2"]
                self.assertEqual(len(done), 1, err)
                self.assertGreater(done[0], 0)
                self.assertLess(done[0], total)
                if step == "apply":
                    self.check_after_kill(top, before, rows)
                else:
                    r = self.scan(["-q", "--undo=list.csv.journal"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(self.names(manifest(top)), self.names(before))

    def test_syncs_are_batched(self):
        top, rows = self.build()
        r = subprocess.run(["strace", "-f", "-c", "-e", "trace=fdatasync,fsync,renameat2", SCAN,
                            "-q", "--apply=list.csv"], cwd=self.tmp, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        counts = {line.split()[-1]: int(line.split()[3]) for line in r.stderr.decode().splitlines()
                  if line.strip() and line.split()[-1] in ("fdatasync", "renameat2")}
        self.assertEqual(counts["renameat2"], len(renames(rows)))
        self.assertLess(counts["fdatasync"], len(renames(rows)) // 100)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
