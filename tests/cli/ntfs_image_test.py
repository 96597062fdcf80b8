#!/usr/bin/env python3
"""kestovar-scan reading NTFS images made by mkntfs and filled through ntfs-3g, held to the walk
over the same image mounted: byte for byte where ntfs-3g lists in index order, and to the
index-ordered walk of the mount (ntfs_images.oracle) over the whole image.

    ntfs_image_test.py KESTOVAR_SCAN
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ntfs_images  # noqa: E402

SCAN = os.path.abspath(sys.argv[1])
ENV = dict(os.environ, LC_ALL="C.UTF-8")
NOBODY = 65534


def run(args, cwd, preexec=None):
    return subprocess.run([SCAN, "-q"] + args, capture_output=True, timeout=300, env=ENV, cwd=cwd,
                          preexec_fn=preexec)


def drop_to_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


class Images(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-ntfs-")
        os.chmod(cls.tmp, 0o755)
        cls.image = os.path.join(cls.tmp, "volume.img")
        cls.mnt = os.path.join(cls.tmp, "mnt")
        cls.elsewhere = os.path.join(cls.tmp, "elsewhere")  # the image runs' folder: empty
        os.mkdir(cls.elsewhere)
        ntfs_images.make_image(cls.image, 64)
        with ntfs_images.mounted(cls.image, cls.mnt):
            ntfs_images.fill_features(os.path.join(cls.mnt, "feat"))
            ntfs_images.fill_wide(os.path.join(cls.mnt, "wide"), 1500)
            locked = os.path.join(cls.mnt, "locked", "secret")
            os.makedirs(locked)
            open(os.path.join(locked, "hidden file"), "w").close()
        os.chmod(cls.image, 0o644)
        cls.table = ntfs_images.upcase_table(cls.image)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def image_run(self, args, cwd=None, preexec=None):
        return run(["--ntfs-image=" + self.image] + args, cwd or self.elsewhere, preexec)

    def test_same_lines_as_the_walk_over_the_mount(self):
        # Every folder under feat/ fits in its record, so ntfs-3g lists it in index order.
        runs = [["0", "feat"], ["100", "feat"], ["260", "feat"], ["400", "feat"],
                ["0", "feat/uni"], ["0", "./feat//twins/"], ["0", "feat/reparse"],
                ["--max-path=150", "--max-name=60", "feat"], ["--max-path=0", "feat/links"],
                # Folder and file limits that differ (247 and 259): each entry's kind counts.
                ["--target=windows", "feat"], ["--target=sharepoint", "feat"]]
        with ntfs_images.mounted(self.image, self.mnt, read_only=True):
            for args in runs:
                walked = run(args, self.mnt)
                read = self.image_run(args)
                self.assertEqual(walked.stderr, b"", args)
                self.assertEqual(read.stdout, walked.stdout, args)
                self.assertEqual(read.stderr, walked.stderr, args)
                self.assertEqual(read.returncode, walked.returncode, args)
                self.assertNotEqual(read.stdout, b"", args)
        deep = [line for line in self.image_run(["400", "feat"]).stdout.decode().splitlines()]
        self.assertTrue(any("leaf_" in line for line in deep))

    def test_left_out_as_the_walk_over_the_mount_leaves_it_out(self):
        # Name patterns at any depth, path patterns from the operand, a pattern that matches
        # nothing: the same lines, the same status line with its counts, the same warning.
        runs = [["--exclude=uni", "0", "feat"],
                ["--exclude=deep2_*", "--exclude=*.txt", "0", "feat"],
                ["--exclude=twins/dir", "--exclude=/dos", "--exclude=no-such-name", "0", "feat"],
                ["--exclude=**/Long folder name", "-x", "0", "feat"],
                ["--exclude=links/*/", "0", "./feat/"]]
        with ntfs_images.mounted(self.image, self.mnt, read_only=True):
            for args in runs:
                walked = subprocess.run([SCAN] + args, capture_output=True, timeout=300,
                                        env=ENV, cwd=self.mnt)
                read = subprocess.run([SCAN, "--ntfs-image=" + self.image] + args,
                                      capture_output=True, timeout=300, env=ENV,
                                      cwd=self.elsewhere)
                self.assertEqual(read.stdout, walked.stdout, args)
                untimed = [re.sub(rb" in [0-9.]+ m?s\.", b".", r.stderr) for r in (read, walked)]
                self.assertEqual(untimed[0], untimed[1], args)
                self.assertEqual(read.returncode, walked.returncode, args)
                self.assertIn(b"left out", read.stderr, args)
        whole = self.image_run(["0", "feat"]).stdout
        left = self.image_run(["--exclude=uni", "0", "feat"]).stdout
        self.assertIn(b"feat/uni (8 characters)", whole)
        self.assertNotIn(b"feat/uni", left)
        self.assertLess(left.count(b"\n"), whole.count(b"\n"))

    def test_whole_image_in_index_order(self):
        with ntfs_images.mounted(self.image, self.mnt, read_only=True):
            key = ntfs_images.index_key(self.table)
            here = os.getcwd()
            os.chdir(self.mnt)
            try:
                expected = {t: ntfs_images.oracle(".", t, key) for t in (0, 14, 300)}
            finally:
                os.chdir(here)
            walked = run(["0", "."], self.mnt).stdout.decode()
        for t, lines in expected.items():
            read = self.image_run([str(t), "."])
            self.assertEqual(read.stdout.decode(), lines, t)
        # The wide folders are where ntfs-3g's own order is not the index's.
        self.assertNotEqual(walked, expected[0])
        self.assertEqual(sorted(walked.splitlines()), sorted(expected[0].splitlines()))
        shown = expected[0]
        for name in ["$MFT", "$UpCase", "$Extend"]:
            self.assertNotIn(name, shown)
        self.assertEqual(shown.count("wide/files/"), 1502)

    def test_names_links_and_reparse_points(self):
        out = self.image_run(["0", "/feat"]).stdout.decode().splitlines()
        paths = [line.rsplit(" (", 1)[0] for line in out]
        # A hard link is listed under each folder that names it.
        self.assertIn("/feat/links/one/shared.txt", paths)
        self.assertIn("/feat/links/two/same file, other name", paths)
        self.assertEqual(sum("/n0" in p for p in paths), 40)
        # The DOS twin of a long name is no second name.
        self.assertFalse(any("~1" in p for p in paths))
        # Links are tested, never entered; the junction is listed among the folders.
        self.assertIn("/feat/reparse/jn/junction", paths)
        self.assertFalse(any(p.startswith("/feat/reparse/dirlink/") for p in paths))
        self.assertIn("/feat/reparse/target/inside/f", paths)
        # Deleted entries are gone, the rest stay; case-only twins are all there.
        self.assertEqual(sum(p.startswith("/feat/deleted/tmp") for p in paths), 15)
        self.assertNotIn("/feat/deleted/sub/subsub", paths)
        self.assertEqual(sum(p.lower() == "/feat/twins/readme" for p in paths), 3)
        # An emoji is one character, two UTF-16 units.
        line = [l for l in out if l.startswith("/feat/uni/\U0001F600 smile")][0]
        self.assertTrue(line.endswith("(%d characters)" % len("/feat/uni/\U0001F600 smile")))

    def test_reads_folders_the_walk_cannot_open(self):
        # Mounted with permissions, so that ntfs-3g keeps a folder from those it is not for.
        subprocess.run(["ntfs-3g", "-o", "permissions", self.image, self.mnt], check=True,
                       stderr=subprocess.DEVNULL)
        try:
            os.chmod(os.path.join(self.mnt, "locked"), 0o755)
            os.chmod(os.path.join(self.mnt, "locked", "secret"), 0o000)
            walked = run(["0", "locked"], self.mnt, drop_to_nobody)
        finally:
            subprocess.run(["umount", self.mnt], check=True)
        self.assertEqual(walked.returncode, 2)
        self.assertIn(b"kestovar-scan: locked/secret: Permission denied\n", walked.stderr)
        self.assertNotIn(b"hidden file", walked.stdout)
        read = self.image_run(["0", "locked"], preexec=drop_to_nobody)
        self.assertEqual(read.returncode, 1, read.stderr)
        self.assertEqual(read.stdout, b"locked/secret (13 characters)\n"
                                      b"locked/secret/hidden file (25 characters)\n")

    def test_the_table_is_read_once_for_every_folder_on_it(self):
        r = self.image_run(["--verbose", "0", "feat/uni", "feat/twins", "/feat/uni"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.count(b": read the master file table: "), 1, r.stderr)
        one = self.image_run(["0", "feat/uni"]).stdout
        self.assertTrue(r.stdout.startswith(one))
        self.assertTrue(r.stdout.endswith(self.image_run(["0", "/feat/uni"]).stdout))

    def test_missing_folders_and_files_as_the_walk_says(self):
        with ntfs_images.mounted(self.image, self.mnt, read_only=True):
            for top in ["nope", "feat/nope/deeper", "feat/streams.bin"]:
                walked = run(["0", top], self.mnt)
                read = self.image_run(["0", top])
                self.assertEqual((read.returncode, read.stderr), (walked.returncode, walked.stderr))
                self.assertEqual(read.returncode, 2)

    def test_damaged_images_name_the_record(self):
        with open(self.image, "rb") as f:
            data = bytearray(f.read())
        cluster = struct.unpack_from("<H", data, 0x0B)[0] * data[0x0D]
        mft = struct.unpack_from("<Q", data, 0x30)[0] * cluster
        # A torn write in the record of some file: the end of its first 512 bytes no longer
        # matches its update sequence number.
        victim = None
        for n in range(24, 400):
            rec = mft + n * 1024
            if data[rec:rec + 4] == b"FILE" and data[rec + 0x16] & 1:
                victim = n
                break
        data[mft + victim * 1024 + 510] ^= 0x55
        damaged = os.path.join(self.tmp, "damaged.img")
        with open(damaged, "wb") as f:
            f.write(data)
        r = run(["--ntfs-image=" + damaged, "0", "/"], self.elsewhere)
        self.assertEqual(r.returncode, 2)
        self.assertIn(("kestovar-scan: %s: record %d of the master file table: its update "
                       "sequence does not match (a torn or damaged write); skipped\n"
                       % (damaged, victim)).encode(), r.stderr)
        self.assertGreater(len(r.stdout.splitlines()), 3000)
        # Record 0 damaged: nothing can be read.
        data[mft + 510] ^= 0x55
        with open(damaged, "wb") as f:
            f.write(data)
        r = run(["--ntfs-image=" + damaged, "0", "/"], self.elsewhere)
        self.assertEqual((r.returncode, r.stdout), (2, b""))
        self.assertIn(b"record 0 of the master file table: its update sequence does not match",
                      r.stderr)
        # Not NTFS at all, and no image.
        for image, reason in [(SCAN, b"not an NTFS volume"), ("/nonexistent.img",
                                                              b"No such file or directory")]:
            r = run(["--ntfs-image=" + image, "0", "/", "/x"], self.elsewhere)
            self.assertEqual((r.returncode, r.stdout), (2, b""))
            self.assertEqual(r.stderr.count(reason), 2, r.stderr)


class Hostile(unittest.TestCase):
    """Images damaged where the reader must hold its ground: each is refused or loses the one
    record, with a message naming it, and the run ends."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="kestovar-ntfs-")
        image = os.path.join(cls.tmp, "volume.img")
        ntfs_images.make_image(image, 8)
        with ntfs_images.mounted(image, os.path.join(cls.tmp, "mnt")) as m:
            os.makedirs(os.path.join(m, "a", "b"))
            open(os.path.join(m, "a", "b", "file"), "w").close()
            open(os.path.join(m, "a", "shared"), "w").close()
            os.link(os.path.join(m, "a", "shared"), os.path.join(m, "a", "b", "second"))
        with open(image, "rb") as f:
            cls.good = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def scan(self, data):
        path = os.path.join(self.tmp, "damaged.img")
        with open(path, "wb") as f:
            f.write(data)
        return run(["--ntfs-image=" + path, "0", "/"], self.tmp)

    def test_a_folder_that_holds_itself(self):
        # A file with two names becomes a folder, one of its names inside itself.
        data = bytearray(self.good)
        r = ntfs_images.Records(data)
        n = r.find("shared")
        seq = struct.unpack_from("<H", data, r.at(n) + 0x10)[0]
        data[r.at(n) + 0x16] |= 2
        value, _ = [x for x in r.file_names(n) if x[1] == "second"][0]
        struct.pack_into("<Q", data, value, n | (seq << 48))
        out = self.scan(data)
        self.assertEqual(out.returncode, 2)
        self.assertIn(("/a/shared/second: record %d of the master file table: a folder met again "
                       "below itself; not entered again\n" % n).encode(), out.stderr)
        self.assertIn(b"/a/b/file (9 characters)\n", out.stdout)

    def test_a_name_longer_than_its_attribute(self):
        data = bytearray(self.good)
        r = ntfs_images.Records(data)
        n = r.find("file")
        value, _ = r.file_names(n)[0]
        data[value + 0x40] = 255
        out = self.scan(data)
        self.assertEqual(out.returncode, 2)
        self.assertIn(("record %d of the master file table: a name is longer than its "
                       "$FILE_NAME; skipped" % n).encode(), out.stderr)
        self.assertNotIn(b"/a/b/file", out.stdout)
        self.assertIn(b"/a/b/second", out.stdout)

    def mft_runs(self, data):
        r = ntfs_images.Records(data)
        for kind, p in r.attributes(0):
            if kind == 0x80:
                return r, p, p + struct.unpack_from("<H", data, p + 0x20)[0]
        raise KeyError("$DATA")

    def test_run_lists_outside_the_volume_or_twice_over_it(self):
        data = bytearray(self.good)
        r, attr, runs = self.mft_runs(data)
        header = data[runs]
        length_bytes, offset_bytes = header & 15, header >> 4
        count = int.from_bytes(data[runs + 1:runs + 1 + length_bytes], "little")
        lcn = int.from_bytes(data[runs + 1 + length_bytes:runs + 1 + length_bytes + offset_bytes],
                             "little")
        room = attr + struct.unpack_from("<I", data, attr + 4)[0] - runs

        def run_bytes(length, delta):
            size = (delta.bit_length() + 8) // 8  # signed, so one spare bit
            return bytes([(size << 4) | 1]) + length.to_bytes(1, "little") + \
                delta.to_bytes(size, "little", signed=True)

        half = count // 2
        for runs_list, reason in [
                (run_bytes(count, 1 << 20), b"a run list points outside the volume"),
                # Two runs over the same clusters: the same records twice over.
                (run_bytes(half, lcn) + run_bytes(count - half, 0),
                 b"its run list maps clusters twice")]:
            self.assertLessEqual(len(runs_list) + 1, room)
            damaged = bytearray(data)
            damaged[runs:runs + len(runs_list) + 1] = runs_list + b"\0"
            out = self.scan(damaged)
            self.assertEqual((out.returncode, out.stdout), (2, b""), reason)
            self.assertIn(b"record 0 of the master file table: " + reason, out.stderr)

    def test_an_mft_in_pieces_named_by_its_attribute_list(self):
        # A fragmented $MFT keeps the runs of its $DATA past the first in extension records,
        # named by an $ATTRIBUTE_LIST in record 0. Made here by hand: record 0 keeps clusters
        # 0-3 (records 0-15) and record 12 the rest, where every file of the tree lies.
        data = bytearray(self.good)
        r = ntfs_images.Records(data)
        size = r.size

        def unprotect(rec):
            usa, count = struct.unpack_from("<HH", rec, 4)
            for i in range(1, count):
                rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
            return rec

        def protect(rec):
            usa, count = struct.unpack_from("<HH", rec, 4)
            for i in range(1, count):
                rec[usa + 2 * i:usa + 2 * i + 2] = rec[i * 512 - 2:i * 512]
                rec[i * 512 - 2:i * 512] = rec[usa:usa + 2]
            return rec

        def encode(runs):  # [(length, lcn)] -> mapping pairs, from lcn 0
            out, last = b"", 0
            for length, lcn in runs:
                delta = lcn - last
                ob = (delta.bit_length() + 8) // 8
                out += bytes([(ob << 4) | 4]) + length.to_bytes(4, "little") + \
                    delta.to_bytes(ob, "little", signed=True)
                last = lcn
            return out + b"\0"

        def pad8(b):
            return b + b"\0" * (-len(b) % 8)

        rec0 = unprotect(bytearray(data[r.at(0):r.at(0) + size]))
        attrs, p = [], struct.unpack_from("<H", rec0, 0x14)[0]
        while struct.unpack_from("<I", rec0, p)[0] != 0xFFFFFFFF:
            length = struct.unpack_from("<I", rec0, p + 4)[0]
            attrs.append(bytes(rec0[p:p + length]))
            p += length
        data_attr = [a for a in attrs if struct.unpack_from("<I", a)[0] == 0x80][0]
        runs, q, lcn = [], struct.unpack_from("<H", data_attr, 0x20)[0], 0
        while data_attr[q]:
            lb, ob = data_attr[q] & 15, data_attr[q] >> 4
            length = int.from_bytes(data_attr[q + 1:q + 1 + lb], "little")
            lcn += int.from_bytes(data_attr[q + 1 + lb:q + 1 + lb + ob], "little", signed=True)
            runs.append((length, lcn))
            q += 1 + lb + ob
        total = sum(n for n, _ in runs)
        split = 4
        self.assertGreater(total, split)
        self.assertGreaterEqual(runs[0][0], split)
        first = [(split, runs[0][1])]
        rest = ([(runs[0][0] - split, runs[0][1] + split)] if runs[0][0] > split else []) + runs[1:]
        head = bytearray(data_attr[:0x40])
        struct.pack_into("<Q", head, 0x18, split - 1)
        struct.pack_into("<H", head, 0x20, 0x40)
        new_data = bytearray(pad8(bytes(head) + encode(first)))
        struct.pack_into("<I", new_data, 4, len(new_data))
        seq12 = 1

        def entry(lowest, ref):
            return struct.pack("<IHBBQQH", 0x80, 0x20, 0, 0x1A, lowest, ref, 0) + b"\0" * 6

        value = entry(0, 1 << 48) + entry(split, 12 | (seq12 << 48))
        alist = bytearray(struct.pack("<IIBBHHHIHBB", 0x20, 0, 0, 0, 0x18, 0, 9, len(value), 0x18,
                                      0, 0))
        alist = bytearray(pad8(bytes(alist) + value))
        struct.pack_into("<I", alist, 4, len(alist))
        kept = [a for a in attrs if struct.unpack_from("<I", a)[0] != 0x80]
        body = b"".join(a for a in kept if struct.unpack_from("<I", a)[0] < 0x20) + bytes(alist) + \
            b"".join(a for a in kept if 0x20 < struct.unpack_from("<I", a)[0] < 0x80) + \
            bytes(new_data) + b"".join(a for a in kept if struct.unpack_from("<I", a)[0] > 0x80)
        start = struct.unpack_from("<H", rec0, 0x14)[0]
        body += b"\xff\xff\xff\xff\0\0\0\0"
        self.assertLess(start + len(body), size)
        rec0[start:] = body + b"\0" * (size - start - len(body))
        struct.pack_into("<I", rec0, 0x18, start + len(body))
        data[r.at(0):r.at(0) + size] = protect(rec0)

        ext = bytearray(size)
        ext[0:4] = b"FILE"
        struct.pack_into("<HHQHHHHIIQHHI", ext, 4, 0x30, size // 512 + 1, 0, seq12, 0, 0x38, 1,
                         0, size, 1 << 48, 1, 0, 12)
        ext[0x30:0x32] = b"\x01\x00"
        piece = bytearray(data_attr[:0x40])
        struct.pack_into("<QQ", piece, 0x10, split, total - 1)
        struct.pack_into("<H", piece, 0x20, 0x40)
        struct.pack_into("<QQQ", piece, 0x28, 0, 0, 0)
        piece = bytearray(pad8(bytes(piece) + encode(rest)))
        struct.pack_into("<I", piece, 4, len(piece))
        ext[0x38:0x38 + len(piece)] = piece
        end = 0x38 + len(piece)
        ext[end:end + 8] = b"\xff\xff\xff\xff\0\0\0\0"
        struct.pack_into("<I", ext, 0x18, end + 8)
        data[r.at(12):r.at(12) + size] = protect(ext)

        whole = self.scan(self.good)
        pieces = self.scan(data)
        self.assertEqual((pieces.returncode, pieces.stderr), (1, b""))
        self.assertEqual(pieces.stdout, whole.stdout)
        self.assertIn(b"/a/b/file", pieces.stdout)
        # The extension record gone: the table cannot be read, and the record is named.
        alone = bytearray(data)
        alone[r.at(12):r.at(12) + size] = bytes(size)
        cut = self.scan(alone)
        self.assertEqual((cut.returncode, cut.stdout), (2, b""))
        self.assertIn(b"record 12 of the master file table: it has no FILE signature", cut.stderr)

    def test_a_truncated_image(self):
        r = ntfs_images.Records(self.good)
        for cut in (r.at(0) + 700, r.at(30), 4096):
            out = self.scan(self.good[:cut])
            self.assertEqual(out.returncode, 2, cut)
            self.assertIn(b"cannot be read", out.stderr)


class Options(unittest.TestCase):
    def test_choosing_the_walk(self):
        with tempfile.TemporaryDirectory() as d:
            os.makedirs(os.path.join(d, "a", "b"))
            listed = run(["0", d], d)
            self.assertEqual(listed.returncode, 1)
            for args in (["--walk=list"], ["--walk=auto"], []):
                self.assertEqual(run(args + ["0", d], d).stdout, listed.stdout, args)
            # Auto on a volume whose table cannot be read: the listing, with one line if asked.
            verbose = run(["--verbose", "0", d], d)
            self.assertEqual(verbose.stdout, listed.stdout)
            self.assertIn(b"listing folder by folder: ", verbose.stderr)
            # mft asks for the table and nothing else.
            only = run(["--walk=mft", "0", d], d)
            self.assertEqual((only.returncode, only.stdout), (2, b""))
            self.assertIn(b"master file table", only.stderr)
        for args, message in [(["--walk=fast", "0", "/"], b"invalid argument 'fast' for '--walk'"),
                              (["--walk=list", "--ntfs-image=x", "0", "/"], b"--walk=list does not apply")]:
            r = run(args, "/")
            self.assertEqual(r.returncode, 2)
            self.assertIn(message, r.stderr)
        self.assertIn(b"--ntfs-image=FILE", run(["--help"], "/").stdout)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
