#!/usr/bin/env python3
"""The lists and the text and Word reports are written as the hits come, into an unnamed file beside
their target, never held whole in memory; what the saving rules promise holds all the same:
an interrupted or killed run leaves the old reports whole and nothing beside them, and a disk
that fills up, be it while the walk spools or while the report is saved, is reported with the
system's reason and keeps the old report.

    streamed_outputs_test.py KESTOVAR_SCAN LATENCYFS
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
MB = 1 << 20
SCAN_JSON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scan_json.py")
OUTPUTS = {"csv": "l.csv", "json": "l.jsonl", "txt": "r.txt", "docx": "r.docx"}


def run_measured(args, **kw):
    """Runs the program; returns (exit status, stderr, peak resident set in bytes)."""
    p = subprocess.Popen([SCAN] + args, env=ENV, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, **kw)
    err = p.stderr.read()
    p.stderr.close()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p.returncode, err.decode(), usage.ru_maxrss * 1024


def output_args(folder, names=OUTPUTS):
    return ["--%s=%s" % (kind, os.path.join(folder, name)) for kind, name in names.items()]


def with_old_reports(folder):
    os.makedirs(folder, exist_ok=True)
    for name in OUTPUTS.values():
        with open(os.path.join(folder, name), "w") as f:
            f.write("old report\n")


class ManyHits(unittest.TestCase):
    """A tree whose lists are far larger than the memory the run may take."""

    FOLDERS = 160
    FILES = 1000

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-streamed-")
        cls.tree = os.path.join(cls.tmp, "tree")
        deep = os.path.join(*["level-%02d-of-a-deep-tree-here" % i for i in range(8)])
        for d in range(cls.FOLDERS):
            folder = os.path.join(cls.tree, "f%03d" % d, deep)
            os.makedirs(folder)
            for i in range(cls.FILES):
                os.close(os.open(os.path.join(folder, "file-%04d-%s" % (i, "n" * 40)),
                                 os.O_CREAT | os.O_WRONLY, 0o644))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_peak_memory_stays_bounded_whatever_the_size_of_the_lists(self):
        out = os.path.join(self.tmp, "out")
        with_old_reports(out)
        for label, rules in (("plain", ["0"]), ("rules", ["--max-path=1", "--target=windows"])):
            with self.subTest(label):
                code, err, peak = run_measured(["-q"] + output_args(out) + rules + [self.tree])
                self.assertEqual(code, 1, err)
                total = sum(os.path.getsize(os.path.join(out, n)) for n in OUTPUTS.values())
                # Held in memory, the lists would take far more than the bound.
                self.assertGreater(total, 2 * 64 * MB)
                # A rules run also has its checker's batches in flight, a fixed budget.
                bound = 64 * MB if label == "plain" else 96 * MB
                self.assertLess(peak, bound, "peak %d MB" % (peak // MB))
                self.assertEqual(sorted(os.listdir(out)), sorted(OUTPUTS.values()))
                # The header and a tenth of the records checked (all of them took as long as
                # the rest of the test), in a process of its own: this one's memory would be
                # counted as the next run's, which starts as its copy.
                check = subprocess.run([sys.executable, SCAN_JSON, os.path.join(out, OUTPUTS["json"]),
                                        "10"], capture_output=True, text=True)
                self.assertEqual((check.returncode, check.stdout.strip()),
                                 (0, str(self.FOLDERS * (self.FILES + 9))), check.stderr[-2000:])
                if label == "plain":
                    with open(os.path.join(out, "r.txt"), "rb") as f:
                        head = f.readline()
                    hits = self.FOLDERS * (self.FILES + 9)
                    self.assertTrue(head.startswith(b"There were %d paths" % hits), head)

    def test_a_full_disk_is_reported_and_keeps_the_old_report(self):
        # The lists of a few folders, several times the spool's buffer: a disk of a third of
        # their size fills up while the walk spools; one of one and a half, once the spool is
        # in and the new file is written beside it. The CSV list has nothing to put before its
        # rows: its spool becomes the file itself, so that one and a half of its size is room
        # enough, and the new list replaces the old one.
        # The Word report is deflated: it takes the whole tree to be about as large.
        few = [os.path.join(self.tree, "f%03d" % d) for d in range(12)]
        every = [os.path.join(self.tree, "f%03d" % d) for d in range(self.FOLDERS)]
        operands_of = {kind: every if kind == "docx" else few for kind in OUTPUTS}
        sizes = {}
        for kind, name in OUTPUTS.items():
            probe = os.path.join(self.tmp, "probe-" + name)
            subprocess.run([SCAN, "-q", "--%s=%s" % (kind, probe), "0"] + operands_of[kind],
                           env=ENV, stdout=subprocess.DEVNULL, check=False)
            sizes[kind] = os.path.getsize(probe)
            # At least the spool's buffer, so that the spool itself meets the full disk.
            self.assertGreater(sizes[kind], MB if kind == "docx" else 3 * MB)
        for kind, name in OUTPUTS.items():
            for share in (0.3, 1.5):
                with self.subTest(kind=kind, share=share):
                    disk = os.path.join(self.tmp, "disk-%s-%s" % (kind, share))
                    os.mkdir(disk)
                    kb = int(sizes[kind] * share) // 1024 + 64
                    script = ('d=$1 scan=$2; shift 2; mount -t tmpfs -o size=%dk none "$d" && '
                              'echo "old report" > "$d/%s" && "$scan" -q --%s="$d/%s" 0 "$@" '
                              '>/dev/null; code=$?; head -c 100 "$d/%s"; ls -A "$d"; exit $code'
                              % (kb, name, kind, name, name))
                    p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh",
                                        "-c", script, "sh", disk, SCAN] + operands_of[kind],
                                       env=ENV,
                                       capture_output=True, text=True)
                    if kind == "csv" and share > 1:
                        # Exit status 1: hits, and every list saved.
                        self.assertEqual(p.returncode, 1, p.stderr)
                        with open(os.path.join(self.tmp, "probe-" + name), "rb") as f:
                            start = f.read(100).decode().replace("\r\n", "\n")
                        self.assertEqual(p.stdout, "%s%s\n" % (start, name))
                        continue
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn("Cannot save to", p.stderr)
                    self.assertIn("No space left on device", p.stderr)
                    self.assertEqual(p.stdout, "old report\n%s\n" % name)


    def test_a_save_that_starts_over_after_taking_the_streamed_list_writes_it_whole(self):
        # The CSV list's spool becomes the file itself. Where that attempt does not end in the
        # file (a file took the name meanwhile; the rename over the old list is refused, so
        # that the old file is written over in place), the save starts over from the spool's
        # bytes: the list is the one a save without trouble writes, and nothing is left beside.
        few = [os.path.join(self.tree, "f%03d" % d) for d in range(12)]
        out = os.path.join(self.tmp, "start-over")
        os.mkdir(out)
        plain = os.path.join(out, "plain.csv")
        subprocess.run([SCAN, "-q", "--csv=" + plain, "0"] + few, env=ENV,
                       stdout=subprocess.DEVNULL, check=False)
        with open(plain, "rb") as f:
            expected = f.read()
        self.assertGreater(len(expected), 3 * MB)
        target = os.path.join(out, "l.csv")
        trace = os.path.join(self.tmp, "start-over.strace")
        for old, calls, error in ((False, "linkat", "EEXIST"),
                                  (True, "rename,renameat,renameat2", "EBUSY")):
            with self.subTest(old=old, error=error):
                if os.path.exists(target):
                    os.unlink(target)
                if old:
                    with open(target, "w") as f:
                        f.write("old report\n")
                p = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + calls,
                                    "-e", "inject=%s:error=%s:when=1" % (calls, error),
                                    SCAN, "-q", "--csv=" + target, "0"] + few,
                                   env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True)
                with open(trace) as f:
                    injected = [line for line in f if "(INJECTED)" in line]
                self.assertEqual(len(injected), 1, injected)
                self.assertIn("l.csv", injected[0])
                self.assertEqual(p.returncode, 1, p.stderr)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), expected)
                self.assertEqual(sorted(os.listdir(out)), ["l.csv", "plain.csv"])


class MidWalk(unittest.TestCase):
    """A run held in its walk, with its lists spooled so far, by a folder that never lists."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-streamed-")
        backing = os.path.join(cls.tmp, "tree")
        for i in range(30):
            os.makedirs(os.path.join(backing, "a%02d" % i, "b" * 30))
        os.makedirs(os.path.join(backing, "m", "stuck", "never"))
        cls.mnt = os.path.join(cls.tmp, "mnt")
        cls.server = FuseServer(LATENCYFS, backing, cls.mnt, ["-o", "ro,max_threads=64"],
                                env=dict(ENV, LATENCYFS_HANG="stuck",
                                         LATENCYFS_DELAY_US="1000")).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def spools_of(self, pid, folder):
        """The unnamed files the process holds open in folder."""
        held = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith(folder + "/") and target.endswith("(deleted)"):
                held.append(target)
        return held

    def test_an_interrupted_or_killed_run_leaves_the_old_reports_and_nothing_else(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.tmp, "out-" + sig.name)
                with_old_reports(out)
                before = {n: os.stat(os.path.join(out, n)) for n in OUTPUTS.values()}
                p = subprocess.Popen([SCAN, "-q"] + output_args(out) + ["0", self.mnt],
                                     env=ENV, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                # Each list has its spool open beside its file while the walk goes on.
                deadline = time.monotonic() + 10
                while len(self.spools_of(p.pid, out)) < len(OUTPUTS):
                    self.assertLess(time.monotonic(), deadline, "no spools beside the reports")
                    time.sleep(0.02)
                time.sleep(0.3)  # well into the walk, at the hung folder
                p.send_signal(sig)
                p.wait(timeout=10)
                for name in OUTPUTS.values():
                    path = os.path.join(out, name)
                    with open(path) as f:
                        self.assertEqual(f.read(), "old report\n")
                    self.assertEqual(os.stat(path).st_ino, before[name].st_ino)
                self.assertEqual(sorted(os.listdir(out)), sorted(OUTPUTS.values()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
