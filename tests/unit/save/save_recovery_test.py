#!/usr/bin/env python3
"""A report written over in place (a second hard link, or a sticky folder with another owner's
file) whose save is killed: the next Kestovar program, whatever it does, puts the old report
back from its kept copy, into that file only, and removes the copy.

    save_recovery_test.py SINK_FAULT_HELPER KESTOVAR_SCAN KESTOVAR REUSEFS

REUSEFS is bench/fuse/reusefs.c, a file system that hands a removed file's number to the next
file made and reports no birth time.

KESTOVAR_KILL_ROUNDS sets the rounds of the random-kill loop (bench/save_kill_loop.sh runs it at
full length).
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from fuse_mounts import FuseServer  # noqa: E402

HELPER, SCAN, WINDOW, REUSEFS = (os.path.abspath(a) for a in sys.argv[1:5])
NOBODY = 65534
ROUNDS = int(os.environ.get("KESTOVAR_KILL_ROUNDS", "40"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def reference_contents(folder, sizes):
    """The old and the new report of each size, as the helper writes them."""
    content = {}
    for size_name, (old, new) in sizes.items():
        for name, size, seed in (("old", old, 1), ("new", new, 2)):
            path = os.path.join(folder, size_name + name)
            subprocess.run([HELPER, path, str(size), str(seed)], check=True)
            content[size_name, name] = read(path)
    return content


def as_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-recovery-")
        os.chmod(self.tmp, 0o755)
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.state = os.path.join(self.tmp, "state")
        self.kept = os.path.join(self.state, "kestovar", "kept")
        self.env = dict(os.environ, XDG_STATE_HOME=self.state, LC_ALL="C.UTF-8")
        self.count = 0

    def kept_copies(self):
        return sorted(os.listdir(self.kept)) if os.path.isdir(self.kept) else []

    def fresh(self, how, content):
        """A folder with the report r holding content, reached in place as `how` says; returns
        (r, the user that saves it: None for this one)."""
        self.count += 1
        folder = os.path.join(self.tmp, "case%d" % self.count)
        os.mkdir(folder)
        r = os.path.join(folder, "r")
        with open(r, "wb") as f:
            f.write(content)
        shutil.rmtree(self.state, True)
        os.mkdir(self.state)
        if how == "hard link":
            os.link(r, os.path.join(folder, "other"))
            return r, None
        # A sticky folder and another owner's file that we may write but not replace.
        assert how == "sticky folder"
        os.chmod(folder, 0o1777)
        os.chmod(r, 0o666)
        os.chown(self.state, NOBODY, NOBODY)
        return r, as_nobody

    def run_as(self, user, command, **kw):
        return subprocess.run(command, env=self.env, preexec_fn=user, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120, **kw)

    def killed_at(self, user, command, call, when=1):
        """Runs command with SIGKILL injected at the when-th call; asserts it was killed."""
        p = self.run_as(user, ["strace", "-f", "-qq", "-o", "/dev/null",
                               "-e", "inject=%s:signal=KILL:when=%d" % (call, when)] + command)
        self.assertEqual(p.returncode, -signal.SIGKILL, p.stderr)

    def next_program(self, which, user):
        """Starts the next Kestovar program as `which` says; returns its standard error."""
        if which == "window":
            # Its start-up puts the copies back; it is then closed.
            env = dict(self.env, QT_QPA_PLATFORM="offscreen")
            w = subprocess.Popen([WINDOW], env=env, preexec_fn=user, cwd=self.tmp,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 30
            while self.kept_copies() and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(0.2)
            w.terminate()
            return w.communicate(timeout=30)[1].decode(errors="replace")
        command = {
            "kestovar-scan --version": [SCAN, "--version"],
            "kestovar-scan, no save": [SCAN, "-q", "100", self.tmp],
            "a save elsewhere": [HELPER, os.path.join(self.tmp, "elsewhere"), "100", "3"],
        }[which]
        return self.run_as(user, command).stderr.decode(errors="replace")


class KilledInPlaceSaves(Base):
    # Reports of a few KiB (the new one recorded whole) and of MiBs (recorded by its blocks).
    SIZES = {"small": (9_000, 6_000), "large": (3_500_000, 2_500_000)}

    @classmethod
    def setUpClass(cls):
        cls.refs = tempfile.mkdtemp(prefix="kestovar-recovery-refs-")
        cls.content = reference_contents(cls.refs, cls.SIZES)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.refs, True)

    def save_command(self, r, size_name):
        return [HELPER, r, str(self.SIZES[size_name][1]), "2"]

    def test_the_next_program_puts_back_what_a_killed_save_left_mixed(self):
        # The kill after the new bytes are in, before the file is cut to its new length: the new
        # report followed by the old one's tail.
        for how in ("hard link", "sticky folder"):
            for size_name in ("small", "large"):
                for which in ("kestovar-scan --version", "kestovar-scan, no save",
                              "a save elsewhere", "window"):
                    with self.subTest(how=how, size=size_name, next=which):
                        old = self.content[size_name, "old"]
                        r, user = self.fresh(how, old)
                        inode = os.stat(r).st_ino
                        self.killed_at(user, self.save_command(r, size_name), "ftruncate")
                        self.assertNotIn(read(r), (old, self.content[size_name, "new"]))
                        self.assertEqual(len(self.kept_copies()), 1)
                        err = self.next_program(which, user)
                        self.assertEqual(read(r), old)
                        self.assertEqual(os.stat(r).st_ino, inode)
                        self.assertEqual(self.kept_copies(), [])
                        if which.startswith("kestovar-scan"):
                            self.assertIn("r: put back as it was before a save of it was killed",
                                          err)

    def test_where_no_room_can_be_reserved_the_grown_part_is_taken_back_too(self):
        # Without a reservation the part beyond the old end is written and synced first: a kill
        # right after leaves the old report with the new one's tail behind it.
        for old_size, new_size in ((6_000, 9_000), (2_500_000, 3_500_000)):
            with self.subTest(old=old_size, new=new_size):
                r, user = self.fresh("hard link", b"")
                subprocess.run([HELPER, r, str(old_size), "1"], check=True, env=self.env)
                old = read(r)
                p = self.run_as(user, ["strace", "-f", "-qq", "-o", "/dev/null",
                                       "-e", "inject=fallocate:error=EOPNOTSUPP",
                                       "-e", "inject=fdatasync:signal=KILL:when=1",
                                       HELPER, r, str(new_size), "2"])
                self.assertEqual(p.returncode, -signal.SIGKILL, p.stderr)
                self.assertEqual(len(read(r)), new_size)
                self.assertEqual(read(r)[:old_size], old)
                self.next_program("kestovar-scan --version", user)
                self.assertEqual(read(r), old)
                self.assertEqual(self.kept_copies(), [])

    def test_the_real_program_is_put_right_by_its_next_run(self):
        # As a user meets it: kestovar-scan itself killed while it writes a text report over.
        tree = os.path.join(self.tmp, "tree")
        deep = os.path.join(tree, "a" * 60, "b" * 60)
        os.makedirs(deep)
        short = os.path.join(tree, "s")
        os.makedirs(short)
        for i in range(300):
            open(os.path.join(deep, "file-%03d-%s" % (i, "c" * 40)), "w").close()
            open(os.path.join(short, "%03d-%s" % (i, "d" * 60)), "w").close()
        # The old report lists more paths than the new one.
        old_txt = os.path.join(self.tmp, "old.txt")
        self.run_as(None, [SCAN, "-q", "--txt=" + old_txt, "60", tree])
        old = read(old_txt)
        r, _ = self.fresh("hard link", old)
        self.killed_at(None, [SCAN, "-q", "--txt=" + r, "150", tree], "ftruncate")
        self.assertNotEqual(read(r), old)
        self.assertNotEqual(read(r)[:30], old[:30])  # the new report's head, the old one's tail
        p = self.run_as(None, [SCAN, "-q", "150", tree])
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(read(r), old)
        self.assertEqual(self.kept_copies(), [])

    def test_a_kill_before_the_first_change_or_after_the_sync_leaves_a_whole_report(self):
        # Old whole: the copy goes. New whole, the kill before the copy could go: it stays new.
        for call, when, expected in (("fsync", 1, "old"), ("fdatasync", 1, "new")):
            for size_name in ("small", "large"):
                with self.subTest(call=call, size=size_name):
                    r, user = self.fresh("hard link", self.content[size_name, "old"])
                    self.killed_at(user, self.save_command(r, size_name), call, when)
                    self.next_program("kestovar-scan --version", user)
                    self.assertEqual(read(r), self.content[size_name, expected])
                    self.assertEqual(self.kept_copies(), [])

    def test_a_kept_copy_goes_back_only_into_the_file_it_came_from(self):
        # Where there is no birth time, a file that reuses the inode, or the same file changed
        # by another program, is at the recorded path with the recorded device and inode: its
        # content tells it apart, and it never receives the old report.
        def unrelated(size_name, old, new):
            return b"another file\n"

        def same_size(size_name, old, new):
            return bytes(reversed(old))

        def old_changed_far_apart(size_name, old, new):
            changed = bytearray(old)
            for at in (0, len(old) // 3, len(old) // 2, len(old) - 10):
                changed[at:at + 5] = b"XXXXX"
            return bytes(changed)

        for size_name in ("small", "large"):
            for make in (unrelated, same_size, old_changed_far_apart):
                for which in ("kestovar-scan --version", "a failing save of it"):
                    with self.subTest(size=size_name, other=make.__name__, next=which):
                        old, new = self.content[size_name, "old"], self.content[size_name, "new"]
                        r, user = self.fresh("hard link", old)
                        inode = os.stat(r).st_ino
                        self.killed_at(user, self.save_command(r, size_name), "ftruncate")
                        os.unlink(os.path.join(os.path.dirname(r), "other"))
                        foreign = make(size_name, old, new)
                        with open(r, "r+b") as f:  # the same inode, other content
                            f.write(foreign)
                            f.truncate()
                        self.assertEqual(os.stat(r).st_ino, inode)
                        if which == "a failing save of it":
                            p = self.run_as(user, self.save_command(r, size_name) + ["give-up"])
                            self.assertEqual(p.returncode, 1, p.stderr)
                        else:
                            err = self.next_program(which, user)
                            self.assertIn("was not put back", err)
                        self.assertEqual(read(r), foreign)
                        self.assertEqual(self.kept_copies(), [])

    def test_a_report_that_another_file_replaced_or_that_is_gone_is_left_alone(self):
        for what in ("replaced", "gone"):
            with self.subTest(what=what):
                old = self.content["small", "old"]
                r, user = self.fresh("hard link", old)
                self.killed_at(user, self.save_command(r, "small"), "ftruncate")
                os.unlink(r)
                if what == "replaced":
                    with open(r, "wb") as f:
                        f.write(b"a new file under the old name\n")
                err = self.next_program("kestovar-scan --version", user)
                self.assertIn("was not put back", err)
                self.assertEqual(self.kept_copies(), [])
                if what == "replaced":
                    self.assertEqual(read(r), b"a new file under the old name\n")
                else:
                    self.assertFalse(os.path.exists(r))

    def test_a_live_saves_copy_is_never_taken(self):
        # A save held just after its copy was made (the first write of the report delayed):
        # programs that start meanwhile leave its copy and its file alone, and it completes.
        old, new = self.content["large", "old"], self.content["large", "new"]
        r, _ = self.fresh("hard link", old)
        saving = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
             "inject=ftruncate:delay_enter=3000000:when=1"] + self.save_command(r, "large"),
            env=self.env, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and read(r)[:100] != new[:100]:
            time.sleep(0.02)
        self.assertEqual(len(self.kept_copies()), 1)
        for which in ("kestovar-scan --version", "a save elsewhere"):
            self.next_program(which, None)
            self.assertEqual(len(self.kept_copies()), 1)
        err = saving.communicate(timeout=60)[1]
        self.assertEqual(saving.returncode, 0, err)
        self.assertEqual(read(r), new)
        self.assertEqual(self.kept_copies(), [])

    def test_random_kills(self):
        # Kills at random moments of in-place saves; after the next program the report is the
        # old one or the new one, whole, and no copy is left.
        rng = random.Random(2026)
        mixed = 0
        for round_number in range(ROUNDS):
            size_name = rng.choice(("small", "large"))
            old, new = self.content[size_name, "old"], self.content[size_name, "new"]
            r, user = self.fresh("hard link", old)
            p = subprocess.Popen(self.save_command(r, size_name), env=self.env)
            time.sleep(rng.uniform(0, 0.03 if size_name == "small" else 0.12))
            p.send_signal(signal.SIGKILL)
            p.wait()
            mixed += read(r) not in (old, new)
            self.next_program("kestovar-scan --version", None)
            with self.subTest(round=round_number):
                self.assertIn(read(r), (old, new))
                self.assertEqual(self.kept_copies(), [])
        print("random kills: %d rounds, %d left the report mixed until the next program"
              % (ROUNDS, mixed), file=sys.stderr)


class NumbersReused(Base):
    """Where the system reports no birth time and a new file takes the number of the one just
    removed, a file made under the report's name after a killed save has the recorded path,
    device and inode: it is another file all the same, and never receives the old report."""
    SIZES = KilledInPlaceSaves.SIZES

    @classmethod
    def setUpClass(cls):
        cls.refs = tempfile.mkdtemp(prefix="kestovar-recovery-refs-")
        cls.content = reference_contents(cls.refs, cls.SIZES)
        cls.backing = os.path.join(cls.refs, "backing")
        os.mkdir(cls.backing)
        cls.fs = FuseServer(REUSEFS, cls.backing, os.path.join(cls.refs, "mnt"),
                            ["-o", "max_threads=16"]).start()

    @classmethod
    def tearDownClass(cls):
        cls.fs.stop()
        shutil.rmtree(cls.refs, True)

    def report_on_the_mount(self, content):
        """The report r, with a second hard link, on the file system; returns r."""
        folder = tempfile.mkdtemp(prefix="case", dir=self.fs.mnt)
        r = os.path.join(folder, "r")
        with open(r, "wb") as f:
            f.write(content)
        os.link(r, os.path.join(folder, "other"))
        shutil.rmtree(self.state, True)
        os.mkdir(self.state)
        return r

    def killed_mixed(self, size_name):
        """A save of the new report over the old one killed midway; returns r and its stat."""
        r = self.report_on_the_mount(self.content[size_name, "old"])
        st = os.stat(r)
        self.killed_at(None, self.save_command(r, size_name), "ftruncate")
        self.assertNotIn(read(r), (self.content[size_name, "old"], self.content[size_name, "new"]))
        self.assertEqual(len(self.kept_copies()), 1)
        return r, st

    def save_command(self, r, size_name):
        return [HELPER, r, str(self.SIZES[size_name][1]), "2"]

    def test_a_killed_save_on_it_is_put_back(self):
        # The file system takes the whole in-place save and its putting back.
        for size_name in self.SIZES:
            with self.subTest(size=size_name):
                r, st = self.killed_mixed(size_name)
                err = self.next_program("kestovar-scan --version", None)
                self.assertIn("r: put back as it was before a save of it was killed", err)
                self.assertEqual(read(r), self.content[size_name, "old"])
                self.assertEqual(os.stat(r).st_ino, st.st_ino)
                self.assertEqual(self.kept_copies(), [])

    def test_a_new_file_under_the_same_number_never_receives_the_old_report(self):
        def unrelated(old, new):
            return b"another file\n"

        def same_size(old, new):
            return bytes(reversed(old))

        def old_with_one_line_changed(old, new):
            changed = bytearray(old)
            changed[len(old) // 2:len(old) // 2 + 12] = b"edited line\n"
            return bytes(changed)

        for size_name in self.SIZES:
            for make in (unrelated, same_size, old_with_one_line_changed):
                for which in ("kestovar-scan --version", "a failing save of it"):
                    with self.subTest(size=size_name, other=make.__name__, next=which):
                        r, st = self.killed_mixed(size_name)
                        os.unlink(os.path.join(os.path.dirname(r), "other"))
                        os.unlink(r)
                        foreign = make(self.content[size_name, "old"],
                                       self.content[size_name, "new"])
                        with open(r, "wb") as f:
                            f.write(foreign)
                        # Its size and time of change are the old report's too.
                        os.utime(r, ns=(st.st_atime_ns, st.st_mtime_ns))
                        now = os.stat(r)
                        self.assertEqual((now.st_dev, now.st_ino), (st.st_dev, st.st_ino))
                        birth = subprocess.run(["stat", "-c", "%W", r], capture_output=True,
                                               text=True, check=True).stdout.strip()
                        self.assertEqual(birth, "0")  # no birth time to tell them apart
                        if which == "a failing save of it":
                            p = self.run_as(None, self.save_command(r, size_name) + ["give-up"])
                            self.assertEqual(p.returncode, 1, p.stderr)
                        else:
                            err = self.next_program(which, None)
                            self.assertIn("was not put back", err)
                        self.assertEqual(read(r), foreign)
                        self.assertEqual(self.kept_copies(), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
