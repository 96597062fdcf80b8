#!/usr/bin/env python3
"""Saves under faults injected with strace at each system call of the save: errors, SIGKILL and
(for kestovar-scan) SIGTERM, on the temporary-file path (with and without O_TMPFILE), for a
new file and on the in-place path. After each case the report holds the whole old report or
the whole new one, and nothing else is left in its folder or among the kept copies once the
next save has run. Also kestovar-scan's reports into pipes.

    save_faults_test.py SINK_FAULT_HELPER KESTOVAR_SCAN
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HELPER, SCAN = (os.path.abspath(a) for a in sys.argv[1:3])
OLD_SIZE, NEW_SIZE = 3_500_000, 2_500_000  # several pieces each; the new one is shorter
LEFTOVER = re.compile(r"^\.r\.kestovar-save-[A-Za-z0-9]{6}$")

# The system calls a save makes, as strace names them on this machine.
SAVE_CALLS = [
    "openat", "write", "pwrite64", "pread64", "fsync", "fdatasync", "ftruncate", "fallocate",
    "linkat", "link", "rename", "renameat", "renameat2", "fchmod", "fchown", "fsetxattr",
    "flistxattr", "copy_file_range", "unlink", "close", "flock", "getdents64", "newfstatat",
    "fstat", "statx", "readlink", "mkdir", "sync_file_range",
]
MAX_INVOCATION = 40


def read(path):
    with open(path, "rb") as f:
        return f.read()


def lines(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


class Base(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kestovar-faults-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.state = os.path.join(self.tmp, "state")
        self.env = dict(os.environ, XDG_STATE_HOME=self.state, LC_ALL="C.UTF-8")
        self.kept = os.path.join(self.state, "kestovar", "kept")
        self.case_number = 0

    def kept_copies(self):
        return os.listdir(self.kept) if os.path.isdir(self.kept) else []

    def strace(self, command, injections, log):
        """Runs command under strace with the injections; returns (returncode, injected)."""
        args = ["strace", "-f", "-qq", "-o", log]
        calls = sorted({i.split(":")[0] for i in injections})
        args += ["-e", "trace=" + ",".join(calls)]
        for i in injections:
            args += ["-e", "inject=" + i]
        p = subprocess.run(args + command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=self.env, timeout=120)
        text = "\n".join(lines(log))
        injected = "(INJECTED)" in text or "killed by SIG" in text or "--- SIG" in text
        return p.returncode, injected, p.stderr.decode(errors="replace")

    def sweep(self, make_case, injection, extra=(), calls=None, invocations=None):
        """For each save call and each of its invocations until one is no longer reached: a
        fresh case, the injection, then its check(call, returncode, stderr)."""
        cases = 0
        for call in calls or SAVE_CALLS:
            if any(e.startswith(call + ":") for e in extra):
                continue
            for k in (invocations or {}).get(call, range(1, MAX_INVOCATION + 1)):
                case = make_case()
                log = os.path.join(self.tmp, "strace.log")
                rc, injected, err = self.strace(case["command"],
                                                ["%s:%s:when=%d" % (call, injection, k)] +
                                                list(extra), log)
                if not injected:
                    break
                cases += 1
                with self.subTest(call=call, invocation=k):
                    case["check"](call, rc, err)
        return cases

    def make(self, kind):
        """A fresh folder with the report r as `kind` has it: absent (new), alone (rename) or
        with a second name (in place), r a copy of self.refs' "old"."""
        self.case_number += 1
        folder = os.path.join(self.tmp, "case%d" % self.case_number)
        os.mkdir(folder)
        r = os.path.join(folder, "r")
        expected = set()
        if kind != "new":
            shutil.copyfile(os.path.join(self.refs, "old"), r)
            expected = {"r"}
        if kind == "in-place":
            os.link(r, os.path.join(folder, "other"))
            expected = {"r", "other"}
        shutil.rmtree(self.state, True)
        return folder, r, expected


class SinkFaults(Base):
    @classmethod
    def setUpClass(cls):
        cls.refs = tempfile.mkdtemp(prefix="kestovar-refs-")
        for name, size, seed in (("old", OLD_SIZE, 1), ("new", NEW_SIZE, 2)):
            subprocess.run([HELPER, os.path.join(cls.refs, name), str(size), str(seed)], check=True)
        cls.old = read(os.path.join(cls.refs, "old"))
        cls.new = read(os.path.join(cls.refs, "new"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.refs, True)

    def check_whole(self, folder, r, kind, allow_kept):
        if not os.path.exists(r):
            self.assertEqual(kind, "new")
            return None
        content = read(r)
        if content not in (self.old, self.new):
            # Only a killed in-place save may leave the file mixed, and then its old bytes wait
            # in a kept copy for the next save.
            self.assertTrue(allow_kept and kind == "in-place" and self.kept_copies(),
                            "the report is neither the old one nor the new one whole "
                            "(%d bytes)" % len(content))
        other = os.path.join(folder, "other")
        if kind == "in-place" and os.path.exists(other):
            self.assertTrue(os.path.samefile(r, other))
        return content

    def case(self, kind, killed):
        folder, r, expected = self.make(kind)

        initial = None if kind == "new" else self.old

        def check(call, rc, err):
            names = set(os.listdir(folder))
            content = self.check_whole(folder, r, kind, killed)
            if "error while loading shared libraries" in err:
                # The fault hit the loader: the save never began.
                self.assertEqual((content, names), (initial, expected))
                return
            if not killed:
                if rc == 0:
                    self.assertEqual(content, self.new, err)
                else:
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(content, None if kind == "new" else self.old, err)
            # Right after the fault only a killed save, or one whose unlink failed, leaves a
            # temporary file, and only one that a later save knows.
            extra = names - expected - {"r"}
            if extra:
                self.assertTrue(killed or call == "unlink", extra)
                self.assertTrue(all(LEFTOVER.match(n) for n in extra), extra)
            if not killed and call != "unlink":
                self.assertEqual(self.kept_copies(), [])
            # The next save, here one that gives up, puts back or removes whatever was left;
            # also when the file has only one name left by then, in every other case.
            before = content
            if killed and kind == "in-place" and self.case_number % 2:
                os.unlink(os.path.join(folder, "other"))
                names.discard("other")
                expected.discard("other")
            p = subprocess.run([HELPER, r, str(NEW_SIZE), "2", "give-up"], env=self.env,
                               stderr=subprocess.PIPE)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertEqual(set(os.listdir(folder)), expected | ({"r"} if before else set()))
            self.assertEqual(self.kept_copies(), [])
            after = self.check_whole(folder, r, kind, False)
            if kind == "in-place" and (killed or call == "unlink"):
                # A copy left by a kill after the new bytes were in, or one that could not be
                # removed, is put back all the same: it holds the last report known whole.
                self.assertIn(after, (self.old, self.new))
            elif before in (self.old, self.new):
                self.assertEqual(after, before)

        return {"command": [HELPER, r, str(NEW_SIZE), "2"], "check": check}

    def no_tmpfile(self, kind):
        """An injection that makes the O_TMPFILE open fail, so that the named temporary file is
        used: found by its place among the helper's openat calls."""
        folder, r, _ = self.make(kind)
        log = os.path.join(self.tmp, "openat.log")
        subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=openat", HELPER, r,
                        str(NEW_SIZE), "2"], check=True, env=self.env)
        calls = [line for line in lines(log) if "openat(" in line]
        index = next(i for i, line in enumerate(calls) if "O_TMPFILE" in line) + 1
        return "openat:error=EOPNOTSUPP:when=%d" % index

    def test_errors_at_each_call(self):
        for kind in ("new", "rename", "in-place"):
            with self.subTest(kind=kind):
                n = self.sweep(lambda: self.case(kind, False), "error=EIO")
                self.assertGreater(n, 10)

    def test_errors_at_each_call_without_unnamed_temporary_files(self):
        for kind in ("new", "rename"):
            with self.subTest(kind=kind):
                forced = self.no_tmpfile(kind)
                n = self.sweep(lambda: self.case(kind, False), "error=EIO", [forced])
                self.assertGreater(n, 10)

    def test_kill_at_each_call(self):
        for kind in ("new", "rename", "in-place"):
            with self.subTest(kind=kind):
                n = self.sweep(lambda: self.case(kind, True), "signal=SIGKILL")
                self.assertGreater(n, 10)
        for kind in ("new", "rename"):
            with self.subTest(kind=kind, named=True):
                forced = self.no_tmpfile(kind)
                n = self.sweep(lambda: self.case(kind, True), "signal=SIGKILL", [forced])
                self.assertGreater(n, 10)

    def test_a_failed_rename_falls_back_to_writing_in_place_only_where_that_helps(self):
        for error, falls_back in (("EXDEV", True), ("EBUSY", True), ("EPERM", True),
                                  ("EIO", False), ("ENOSPC", False), ("EROFS", False)):
            with self.subTest(error=error):
                folder, r, _ = self.make("rename")
                inode = os.stat(r).st_ino
                rc, injected, err = self.strace([HELPER, r, str(NEW_SIZE), "2"],
                                                ["rename:error=%s:when=1" % error],
                                                os.path.join(self.tmp, "log"))
                self.assertTrue(injected)
                self.assertEqual(os.listdir(folder), ["r"])
                self.assertEqual(self.kept_copies(), [])
                if falls_back:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(read(r), self.new)
                    self.assertEqual(os.stat(r).st_ino, inode)  # written where it was
                else:
                    self.assertEqual(rc, 1)
                    self.assertEqual(read(r), self.old)
                    self.assertEqual(err.strip(), os.strerror(getattr(__import__("errno"), error)))

    def test_a_file_size_limit_fails_the_save_and_keeps_the_old_report(self):
        for kind in ("new", "rename", "in-place"):
            with self.subTest(kind=kind):
                folder, r, expected = self.make(kind)
                # Below the new report's size; the old one is already there (limits apply to
                # writing, not to what exists).
                limit = "ulimit -f %d; exec \"$@\"" % (NEW_SIZE // 1024 // 2)
                p = subprocess.run(["sh", "-c", limit, "sh", HELPER, r, str(NEW_SIZE), "2"],
                                   env=self.env, stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(b"File too large", p.stderr)
                self.assertEqual(set(os.listdir(folder)), expected)
                self.assertEqual(self.kept_copies(), [])
                if kind != "new":
                    self.assertEqual(read(r), self.old)


class ScanSignals(Base):
    """kestovar-scan takes SIGTERM (and SIGINT, SIGHUP) at any system call of its save: it
    finishes or gives up the report, leaves nothing behind and ends by the signal."""

    def setUp(self):
        super().setUp()
        self.tree = os.path.join(self.tmp, "tree")
        deep = os.path.join(self.tree, "a" * 60, "b" * 60)
        os.makedirs(deep)
        for i in range(300):
            open(os.path.join(deep, "file-%03d-%s" % (i, "c" * 40)), "w").close()
        self.refs = os.path.join(self.tmp, "refs")
        os.mkdir(self.refs)
        for name, threshold in (("old", "150"), ("new", "100")):
            subprocess.run([SCAN, "-q", "--txt=" + os.path.join(self.refs, name), threshold,
                            self.tree], stdout=subprocess.DEVNULL, check=False, env=self.env)
        self.old = read(os.path.join(self.refs, "old"))
        self.new = read(os.path.join(self.refs, "new"))
        self.assertNotEqual(self.old, self.new)

    def case(self, kind, sig):
        folder, r, expected = self.make(kind)

        def check(call, rc, err):
            self.assertIn(rc, (-sig, 128 + sig), err)  # ended by the signal
            names = set(os.listdir(folder))
            self.assertLessEqual(names - {"r"}, expected, "left behind")
            self.assertEqual(self.kept_copies(), [])
            if os.path.exists(r):
                self.assertIn(read(r), (self.old, self.new))
            else:
                self.assertEqual(kind, "new")

        return {"command": [SCAN, "-q", "--txt=" + r, "100", self.tree], "check": check}

    def save_opens(self, kind):
        """Which of the main thread's openat calls are the save's: the ones of the report's
        folder or of the kept copies, counted as strace counts them."""
        case = self.case(kind, signal.SIGTERM)
        log = os.path.join(self.tmp, "openat.log")
        subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=openat"] + case["command"],
                       stdout=subprocess.DEVNULL, env=self.env, check=False)
        calls = [line for line in lines(log) if "openat(" in line]
        return [i + 1 for i, line in enumerate(calls)
                if re.search(r'"%s/case\d+|O_TMPFILE|%s' % (re.escape(self.tmp), re.escape(self.state)), line)]

    def test_sigterm_at_each_call_of_the_save(self):
        calls = ["openat", "write", "pwrite64", "fsync", "fdatasync", "ftruncate", "fallocate",
                 "linkat", "rename", "renameat2", "fchmod", "fchown", "copy_file_range", "flock",
                 "unlink", "getdents64", "sync_file_range"]
        for kind in ("new", "rename", "in-place"):
            with self.subTest(kind=kind):
                opens = self.save_opens(kind)
                self.assertGreater(len(opens), 1)
                n = self.sweep(lambda: self.case(kind, signal.SIGTERM), "signal=SIGTERM",
                               calls=calls, invocations={"openat": opens})
                self.assertGreater(n, 10)

    def test_sighup_and_sigint_end_it_too(self):
        for sig in (signal.SIGHUP, signal.SIGINT):
            case = self.case("rename", sig)
            rc, injected, err = self.strace(case["command"],
                                            ["fsync:signal=%s:when=1" % signal.Signals(sig).name],
                                            os.path.join(self.tmp, "log"))
            self.assertTrue(injected)
            case["check"]("fsync", rc, err)
            self.assertEqual(read(os.path.join(self.tmp, "case%d" % self.case_number, "r")),
                             self.new)  # the report under way was finished

    def test_a_second_signal_gives_the_report_up_and_keeps_the_old_one(self):
        # The first signal as the temporary file (or the kept copy) is locked, the second at
        # the next step: before the first piece of the report is handed over.
        for kind, second in (("rename", "fchmod"), ("in-place", "copy_file_range")):
            case = self.case(kind, signal.SIGTERM)
            rc, injected, err = self.strace(case["command"],
                                            ["flock:signal=SIGTERM:when=1",
                                             "%s:signal=SIGTERM:when=1" % second],
                                            os.path.join(self.tmp, "log"))
            self.assertTrue(injected)
            case["check"](second, rc, err)
            self.assertEqual(read(os.path.join(self.tmp, "case%d" % self.case_number, "r")),
                             self.old)
            self.assertIn("interrupted", err)

    def test_a_file_size_limit_fails_the_save_cleanly(self):
        for kind in ("new", "rename", "in-place"):
            with self.subTest(kind=kind):
                case = self.case(kind, signal.SIGTERM)
                limit = "ulimit -f %d; exec \"$@\"" % (len(self.new) // 1024 // 2)
                p = subprocess.run(["sh", "-c", limit, "sh"] + case["command"], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(b"File too large", p.stderr)
                folder = os.path.join(self.tmp, "case%d" % self.case_number)
                self.assertEqual(set(os.listdir(folder)),
                                 {"new": set(), "rename": {"r"}, "in-place": {"r", "other"}}[kind])
                self.assertEqual(self.kept_copies(), [])
                if kind != "new":
                    self.assertEqual(read(os.path.join(folder, "r")), self.old)


class ScanPipes(Base):
    """A pipe that a program reads takes a report as a stream; one that none reads is refused
    at once, with the reason."""

    def setUp(self):
        super().setUp()
        self.tree = os.path.join(self.tmp, "tree")
        os.makedirs(os.path.join(self.tree, "d" * 50))
        for i in range(200):
            open(os.path.join(self.tree, "d" * 50, "f%03d" % i), "w").close()
        self.csv = os.path.join(self.tmp, "plain.csv")
        subprocess.run([SCAN, "-q", "--csv=" + self.csv, "10", self.tree],
                       stdout=subprocess.DEVNULL, env=self.env, timeout=60)

    def test_a_pipe_with_a_reader_gets_the_report(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        for how in ("fifo", "fd"):
            with self.subTest(how=how):
                if how == "fifo":
                    reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
                    # Opened for reading before the scan looks: wait until cat holds it.
                    target, pass_fds = fifo, ()
                    for _ in range(200):
                        if any(os.path.realpath("/proc/%d/fd/%s" % (reader.pid, f)) == fifo
                               for f in os.listdir("/proc/%d/fd" % reader.pid)):
                            break
                        time.sleep(0.01)
                    p = subprocess.run([SCAN, "-q", "--csv=" + target, "10", self.tree],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=self.env, timeout=60)
                    got = reader.communicate(timeout=60)[0]
                else:
                    r, w = os.pipe()
                    reader = subprocess.Popen(["cat"], stdin=r, stdout=subprocess.PIPE)
                    os.close(r)
                    # As a shell's --csv=>(...) hands it over: /dev/fd/N.
                    p = subprocess.run([SCAN, "-q", "--csv=/dev/fd/%d" % w, "10", self.tree],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       env=self.env, timeout=60, pass_fds=(w,))
                    os.close(w)
                    got = reader.communicate(timeout=60)[0]
                self.assertEqual(p.returncode, 1, p.stderr)  # hits found, nothing wrong
                self.assertEqual(got, read(self.csv))

    def test_a_pipe_that_none_reads_is_refused_at_once(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo)
        p = subprocess.run([SCAN, "-q", "--csv=" + fifo, "10", self.tree],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env,
                           timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn(b"no program is reading from the pipe", p.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
