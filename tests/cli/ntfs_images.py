"""NTFS test images, made with mkntfs and filled through ntfs-3g's FUSE mount.

Also the oracle the image reader is held to: a walk of the mounted tree, in the walk's order,
with each folder's entries put in the order of its index (the volume's $UpCase table, then unit by
unit), which is what Windows lists. ntfs-3g's own readdir gives index order only for folders whose
index fits in the record ($INDEX_ROOT); for larger ones it gives the index blocks one by one.
"""
import os
import struct
import subprocess
import contextlib


def make_image(path, megabytes):
    with open(path, "wb") as f:
        f.truncate(megabytes << 20)
    subprocess.run(["mkntfs", "-F", "-Q", "-q", path], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def mounted(image, mountpoint, read_only=False):
    os.makedirs(mountpoint, exist_ok=True)
    opts = ["-o", "ro"] if read_only else []
    subprocess.run(["ntfs-3g", *opts, image, mountpoint], check=True)
    try:
        yield mountpoint
    finally:
        subprocess.run(["umount", mountpoint], check=True)


def _junction_data(target):
    """A mount point (junction) reparse buffer for an absolute Windows path."""
    sub = ("\\??\\" + target).encode("utf-16-le")
    prn = target.encode("utf-16-le")
    body = struct.pack("<HHHH", 0, len(sub), len(sub) + 2, len(prn)) + sub + b"\0\0" + prn + b"\0\0"
    return struct.pack("<IHH", 0xA0000003, len(body), 0) + body


def _symlink_data(target, relative=True):
    t = target.encode("utf-16-le")
    body = struct.pack("<HHHHI", 0, len(t), len(t), len(t), 1 if relative else 0) + t + t
    return struct.pack("<IHH", 0xA000000C, len(body), 0) + body


def set_reparse(path, data, directory):
    """Makes `path` (an empty file or folder) a reparse point through ntfs-3g's xattr."""
    os.setxattr(path, "system.ntfs_reparse_data", data)


def fill_features(root):
    """A tree with what the reader must get right; every folder small enough for $INDEX_ROOT,
    so that ntfs-3g's readdir order is the index order."""
    j = os.path.join
    os.makedirs(root)
    # Long and deep paths, past 260 and 400 UTF-16 units.
    deep = root
    for i in range(6):
        deep = j(deep, ("deep%d_" % i) + "x" * 70)
        os.mkdir(deep)
    open(j(deep, "leaf_" + "y" * 120 + ".txt"), "w").close()
    # A folder and a file of 250 characters as "feat/..." (--target=windows: folders 247,
    # files 259), so that a rules run must know which is which.
    edge = j(root, "edge")
    os.mkdir(edge)
    os.mkdir(j(edge, "D" * 240))
    open(j(edge, "F" * 240), "w").close()
    # Emoji (outside the BMP: two units, one code point), CJK, combining marks.
    uni = j(root, "uni")
    os.mkdir(uni)
    for name in ["\U0001F600 smile", "日本語のファイル名", "e\u0301te\u0301", "Ωmega", "ßtraße", "zeta"]:
        open(j(uni, name), "w").close()
    os.mkdir(j(uni, "\U0001F4C1 folder"))
    open(j(uni, "\U0001F4C1 folder", "\U0001F600" * 40), "w").close()
    # Case-only twins: ntfs-3g makes POSIX-namespace names.
    twins = j(root, "twins")
    os.mkdir(twins)
    for name in ["Readme", "README", "readme", "b", "B", "a", "A_", "a_"]:
        open(j(twins, name), "w").close()
    os.mkdir(j(twins, "Dir"))
    os.mkdir(j(twins, "dir"))
    open(j(twins, "dir", "inner"), "w").close()
    # 8.3 names beside long ones: the DOS name is no second name.
    dos = j(root, "dos")
    os.mkdir(dos)
    for long_name, short in [("A long file name.text", "ALONGF~1.TEX"), ("Another one.html", "ANOTHE~1.HTM")]:
        open(j(dos, long_name), "w").close()
        os.setxattr(j(dos, long_name), "system.ntfs_dos_name", short.encode())
    os.mkdir(j(dos, "Long folder name"))
    os.setxattr(j(dos, "Long folder name"), "system.ntfs_dos_name", b"LONGFO~1")
    open(j(dos, "Long folder name", "x"), "w").close()
    # Hard links across folders, and many names on one file (an $ATTRIBUTE_LIST).
    links = j(root, "links")
    for sub in ["one", "two", "many"]:
        os.makedirs(j(links, sub))
    open(j(links, "one", "shared.txt"), "w").close()
    os.link(j(links, "one", "shared.txt"), j(links, "two", "same file, other name"))
    # One folder each, so that every folder's index stays in its record.
    open(j(links, "many", "n000"), "w").close()
    for i in range(1, 40):
        os.mkdir(j(links, "many", "d%02d" % i))
        os.link(j(links, "many", "n000"), j(links, "many", "d%02d" % i, "n%03d_" % i + "z" * 60))
    # Many streams on one file: more attributes than a record holds.
    streamy = j(root, "streams.bin")
    with open(streamy, "w") as f:
        f.write("x")
    for i in range(60):
        os.setxattr(streamy, "user.stream%02d" % i, b"s" * 200)
    # Links: a junction and a relative symbolic link to a folder, a symbolic link to a file,
    # a dangling link; tested, never entered. A reparse point of another tag is entered.
    lk = j(root, "reparse")
    os.makedirs(j(lk, "target", "inside"))
    open(j(lk, "target", "inside", "f"), "w").close()
    open(j(lk, "target.txt"), "w").close()
    # A junction's target is a path on another drive to ntfs-3g, which shows it as a dangling
    # link; the table knows it as a folder. Alone in its folder, its place is the same either way.
    os.makedirs(j(lk, "jn", "junction"))
    set_reparse(j(lk, "jn", "junction"), _junction_data("C:\\reparse\\target"), True)
    os.mkdir(j(lk, "dirlink"))
    set_reparse(j(lk, "dirlink"), _symlink_data("target"), True)
    open(j(lk, "filelink"), "w").close()
    set_reparse(j(lk, "filelink"), _symlink_data("target.txt"), False)
    # Deleted entries: free records, and names gone from their folders.
    gone = j(root, "deleted")
    os.mkdir(gone)
    for i in range(30):
        open(j(gone, "tmp%02d" % i), "w").close()
    for i in range(0, 30, 2):
        os.remove(j(gone, "tmp%02d" % i))
    os.makedirs(j(gone, "sub", "subsub"))
    open(j(gone, "sub", "subsub", "f"), "w").close()
    os.remove(j(gone, "sub", "subsub", "f"))
    os.rmdir(j(gone, "sub", "subsub"))


def fill_wide(root, count):
    """Folders whose index spills into $INDEX_ALLOCATION, with a folder among the files."""
    os.makedirs(root)
    for k, folder in enumerate(["files", "Mixed Case"]):
        d = os.path.join(root, folder)
        os.mkdir(d)
        for i in range(count):
            name = "%s%05d_%s" % ("Ff"[i % 2], (i * 7919) % count, "abcdé"[i % 5])
            open(os.path.join(d, name), "w").close()
        os.mkdir(os.path.join(d, "m_sub"))
        open(os.path.join(d, "m_sub", "x"), "w").close()


def upcase_table(image):
    data = subprocess.run(["ntfscat", image, "$UpCase"], check=True, stdout=subprocess.PIPE).stdout
    return struct.unpack("<%dH" % (len(data) // 2), data)


def index_key(table):
    def key(name):
        units = struct.unpack("<%dH" % (len(name.encode("utf-16-le")) // 2), name.encode("utf-16-le"))
        return ([table[u] if u < len(table) else u for u in units], list(units))
    return key


def oracle(top, threshold, key):
    """The walk's lines over a mounted tree, each folder in index order. `top` is relative to
    the current folder, as in the runs it is compared with."""
    out = []

    def kind(e):
        if e.is_symlink():
            return "link" if os.path.isdir(e.path) else "other"
        return "dir" if e.is_dir(follow_symlinks=False) else "other"

    def visit(path, chars):
        with os.scandir(path) as it:
            entries = sorted(it, key=lambda e: key(e.name))
        kinds = [kind(e) for e in entries]
        sep = not path.endswith("/")
        base = chars + (1 if sep else 0)
        for want_other in (False, True):
            for e, k in zip(entries, kinds):
                if (k == "other") == want_other and base + len(e.name) > threshold:
                    out.append("%s%s%s (%d characters)\n" % (path, "/" if sep else "", e.name, base + len(e.name)))
        for e, k in zip(entries, kinds):
            if k == "dir":
                visit(path + ("/" if sep else "") + e.name, base + len(e.name))

    visit(top, len(top))
    return "".join(out)


class Records:
    """The raw records of an image's master file table, to damage on purpose. Offsets are into
    the image; values are read as they lie on disk, which is right away from the fix-up bytes
    (the last two of every 512)."""

    def __init__(self, data):
        self.data = data
        cluster = struct.unpack_from("<H", data, 0x0B)[0] * data[0x0D]
        self.cluster = cluster
        self.mft = struct.unpack_from("<Q", data, 0x30)[0] * cluster
        self.size = 1024

    def at(self, n):
        return self.mft + n * self.size

    def attributes(self, n):
        rec = self.at(n)
        p = rec + struct.unpack_from("<H", self.data, rec + 0x14)[0]
        while struct.unpack_from("<I", self.data, p)[0] != 0xFFFFFFFF:
            length = struct.unpack_from("<I", self.data, p + 4)[0]
            yield struct.unpack_from("<I", self.data, p)[0], p
            p += length

    def file_names(self, n):
        """(offset of the value, name) of each $FILE_NAME of record n."""
        out = []
        for kind, p in self.attributes(n):
            if kind == 0x30:
                v = p + struct.unpack_from("<H", self.data, p + 0x14)[0]
                units = self.data[v + 0x40]
                out.append((v, bytes(self.data[v + 0x42:v + 0x42 + 2 * units]).decode("utf-16-le")))
        return out

    def find(self, name):
        for n in range(16, 4096):
            rec = self.at(n)
            if self.data[rec:rec + 4] == b"FILE" and self.data[rec + 0x16] & 1:
                if any(x == name for _, x in self.file_names(n)):
                    return n
        raise KeyError(name)
