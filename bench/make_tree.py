#!/usr/bin/env python3
"""Makes a deterministic tree for the benchmarks.

make_tree.py DIR ENTRIES  ->  about ENTRIES files and folders under DIR, three levels of
folders with files at the bottom; names vary in length so that thresholds select a share.
"""
import os
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_tree.py DIR ENTRIES")
    root, total = sys.argv[1], int(sys.argv[2])
    leaves = max(1, total // 100)
    fan = max(1, round(leaves ** (1 / 3)))
    per_pair = max(1, leaves // (fan * fan))
    # Files per leaf so that folders and files together come to about `total`.
    files_per_leaf = max(1, round((total - fan - fan * fan) / (fan * fan * per_pair)) - 1)
    os.makedirs(root, exist_ok=True)
    made = 0
    leaf = 0
    for a in range(fan):
        for b in range(fan):
            for c in range(per_pair):
                d = os.path.join(root, f"dir{a:02d}", f"sub{b:02d}_{'x' * (b % 7)}", f"leaf{c:03d}")
                os.makedirs(d, exist_ok=True)
                for f in range(files_per_leaf):
                    name = f"file{f:03d}{'_' * ((leaf * 7 + f) % 23)}.dat"
                    open(os.path.join(d, name), "wb").close()
                made += files_per_leaf + 1
                leaf += 1
    print(made)


if __name__ == "__main__":
    main()
