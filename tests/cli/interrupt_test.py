#!/usr/bin/env python3
"""One interrupt ends kestovar-scan at once, even while its walk waits for a folder whose
listing never returns: a FUSE mount (latencyfs) with one hung folder and 3 ms per request,
one signal 0.6 s into the run, and the program must be gone by that signal within 1 s. With
the walk's listers (all cores) and with one thread (one core, where the walking thread itself
is stuck in the kernel); for SIGINT, SIGTERM and SIGHUP.

    interrupt_test.py KESTOVAR_SCAN LATENCYFS
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from fuse_mounts import FuseServer  # noqa: E402

SCAN = os.path.abspath(sys.argv[1])
LATENCYFS = os.path.abspath(sys.argv[2])
ENV = dict(os.environ, LC_ALL="C.UTF-8")
GRACE = 1.0


class HungFolder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-interrupt-")
        backing = os.path.join(cls.tmp, "tree")
        # Enough folders before and beside the hung one that the walk is under way, with
        # listers started, when it comes to it.
        for i in range(40):
            os.makedirs(os.path.join(backing, "a%02d" % i, "b"))
        os.makedirs(os.path.join(backing, "m", "stuck", "never"))
        for i in range(40):
            os.makedirs(os.path.join(backing, "z%02d" % i, "b"))
        cls.mnt = os.path.join(cls.tmp, "mnt")
        cls.server = FuseServer(LATENCYFS, backing, cls.mnt, ["-o", "ro,max_threads=64"],
                                env=dict(ENV, LATENCYFS_HANG="stuck",
                                         LATENCYFS_DELAY_US="3000")).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def interrupt(self, sig, one_core):
        prefix = ["taskset", "-c", "0"] if one_core else []
        p = subprocess.Popen(prefix + [SCAN, "0", self.mnt], env=ENV, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        time.sleep(0.6)
        self.assertIsNone(p.poll(), "the scan ended before the signal")
        p.send_signal(sig)
        sent = time.monotonic()
        try:
            p.wait(timeout=GRACE)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            self.fail("still running %.1f s after one %s" % (GRACE, signal.Signals(sig).name))
        took = time.monotonic() - sent
        err = p.stderr.read().decode("utf-8", "replace")
        p.stderr.close()
        # Ended by the signal itself, as find and grep are, and no later than GRACE.
        self.assertEqual(p.returncode, -sig, err)
        self.assertLess(took, GRACE)

    def test_one_signal_ends_a_walk_with_listers(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.interrupt(sig, one_core=False)

    def test_one_signal_ends_a_walk_on_one_core(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.interrupt(sig, one_core=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
