#!/usr/bin/env python3
"""Prints where an NTFS image's master file table lies: one "offset bytes" line per run of its
$DATA, for dd to read the same bytes. ntfs_mft_extents.py IMAGE"""
import struct
import sys

with open(sys.argv[1], "rb") as f:
    boot = f.read(512)
    cluster = struct.unpack_from("<H", boot, 0x0B)[0] * boot[0x0D]
    f.seek(struct.unpack_from("<Q", boot, 0x30)[0] * cluster)
    rec = bytearray(f.read(1024))
usa, count = struct.unpack_from("<HH", rec, 4)
for i in range(1, count):  # the fix-ups, so that a run list across 510 reads right
    rec[i * 512 - 2:i * 512] = rec[usa + 2 * i:usa + 2 * i + 2]
p = struct.unpack_from("<H", rec, 0x14)[0]
while struct.unpack_from("<I", rec, p)[0] != 0x80:
    p += struct.unpack_from("<I", rec, p + 4)[0]
q = p + struct.unpack_from("<H", rec, p + 0x20)[0]
size = struct.unpack_from("<Q", rec, p + 0x30)[0]
lcn = 0
while rec[q] and size > 0:
    lb, ob = rec[q] & 15, rec[q] >> 4
    length = int.from_bytes(rec[q + 1:q + 1 + lb], "little")
    lcn += int.from_bytes(rec[q + 1 + lb:q + 1 + lb + ob], "little", signed=True)
    take = min(size, length * cluster)
    print(lcn * cluster, take)
    size -= take
    q += 1 + lb + ob
