#!/usr/bin/env python3
"""The real kestovar-scan with listing threads, as a subprocess: threads that cannot be made,
the openat calls and threads of the walk counted by strace, and many folder operands.

    walk_cli_test.py KESTOVAR_SCAN THREAD_SHIM
"""
import os
import re
import resource
import subprocess
import sys
import tempfile
import unittest

SCAN = os.path.abspath(sys.argv[1])
SHIM = os.path.abspath(sys.argv[2])
ENV = dict(os.environ, LC_ALL="C.UTF-8")
CORES = os.cpu_count() or 1


def run(args, env=None, prefix=()):
    return subprocess.run(list(prefix) + [SCAN] + args, capture_output=True, timeout=300,
                          env=env or ENV)


def cores(n):
    return ("taskset", "-c", "0" if n == 1 else "0-%d" % (min(n, CORES) - 1))


def make_comb(root, depth):
    """Level k holds "n" (level k + 1) and "s", a folder with one file."""
    fd = os.open(root, os.O_RDONLY)
    for _ in range(depth):
        os.mkdir("s", dir_fd=fd)
        os.mkdir("n", dir_fd=fd)
        s = os.open("s", os.O_RDONLY, dir_fd=fd)
        os.close(os.open("f", os.O_CREAT | os.O_WRONLY, dir_fd=s))
        os.close(s)
        nxt = os.open("n", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nxt
    os.close(fd)


def strace_counts(args, prefix, calls):
    """How many of each system call in `calls` the program made, in all its threads."""
    # --seccomp-bpf stops the program only at the calls counted: the listers' locks and wake-ups
    # then cost what they cost without strace, and a run at many threads stays quick.
    with tempfile.NamedTemporaryFile(mode="r") as out:
        done = subprocess.run(list(prefix) + ["strace", "-f", "--seccomp-bpf", "-c", "-o",
                                              out.name, "-e",
                                              "trace=" + ",".join(calls), SCAN] + args,
                              capture_output=True, timeout=300, env=ENV)
        text = out.read()
    counts = {c: 0 for c in calls}
    for line in text.splitlines():
        f = line.split()
        if f and f[-1] in counts:
            counts[f[-1]] = int(f[3])
    return done, counts


class Tree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="kestovar-walk-cli-")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.root], check=True)  # deeper than Python recurses


class ThreadsThatCannotStart(Tree):
    def test_the_scan_goes_on_with_the_threads_there_are(self):
        for i in range(300):
            os.makedirs(os.path.join(self.root, "d%d" % i, "sub"))
            open(os.path.join(self.root, "d%d" % i, "sub", "f"), "w").close()
        whole = run(["0", self.root])
        self.assertEqual(whole.returncode, 1, whole.stderr)
        self.assertEqual(whole.stdout.count(b"\n"), 900)
        for allowed in (0, 1, 2, 5):
            with self.subTest(allowed=allowed):
                env = dict(ENV, LD_PRELOAD=SHIM, KESTOVAR_THREADS_ALLOWED=str(allowed))
                got = run(["0", self.root], env=env, prefix=cores(8))
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertEqual(got.stdout, whole.stdout)


class DescriptorLimit(Tree):
    def test_the_soft_limit_is_raised_to_the_hard_one_and_never_past_it(self):
        for i in range(300):
            os.makedirs(os.path.join(self.root, "d%d" % i, "sub"))
        whole = run(["0", self.root])
        self.assertEqual(whole.returncode, 1, whole.stderr)
        for soft, hard, raised in ((256, 3000, 3000), (3000, 3000, None), (1000, 1000, None)):
            with self.subTest(soft=soft, hard=hard):
                with tempfile.NamedTemporaryFile(mode="r") as out:
                    got = subprocess.run(
                        ["strace", "-f", "-o", out.name, "-e", "trace=prlimit64,setrlimit",
                         SCAN, "0", self.root], capture_output=True, timeout=300, env=ENV,
                        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE,
                                                              (soft, hard)))
                    text = out.read()
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertEqual(got.stdout, whole.stdout)
                # The calls that set a limit: prlimit64(0, RLIMIT_NOFILE, {new}, ...).
                sets = re.findall(r"RLIMIT_NOFILE, \{rlim_cur=(\d+), rlim_max=(\d+)\}", text)
                self.assertEqual(sets, [] if raised is None else [(str(raised), str(hard))],
                                 text)


class SystemCalls(Tree):
    def test_a_deep_comb_opens_no_more_folders_at_several_threads_than_at_one(self):
        comb = os.path.join(self.root, "comb")
        os.mkdir(comb)
        make_comb(comb, 10000)
        one_done, one = strace_counts(["-q", "0", comb], cores(1), ["openat"])
        self.assertEqual(one_done.returncode, 1, one_done.stderr)
        self.assertGreaterEqual(one["openat"], 20000)
        for n in (2, 4, 8):
            with self.subTest(cores=n):
                done, many = strace_counts(["-q", "0", comb], cores(n), ["openat"])
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertLessEqual(many["openat"], 1.2 * one["openat"])

    def test_many_folder_operands_share_one_set_of_threads(self):
        tops = []
        for i in range(1000):
            top = os.path.join(self.root, "home%d" % i)
            os.makedirs(os.path.join(top, "docs", "old"))
            open(os.path.join(top, "docs", "old", "f"), "w").close()
            tops.append(top)
        one = run(["0"] + tops, prefix=cores(1))
        self.assertEqual(one.returncode, 1, one.stderr)
        done, counts = strace_counts(["0"] + tops, cores(8), ["clone", "clone3"])
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, one.stdout)
        # One set for all: its listers, and the few more a walk adds while listings seem slow
        # (as they do under strace on a loaded machine), up to 64; never a set per operand.
        self.assertLessEqual(counts["clone"] + counts["clone3"], 64 + 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
