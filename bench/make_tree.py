#!/usr/bin/env python3
"""Makes a deterministic tree for the benchmarks.

make_tree.py [--profile short|long] DIR ENTRIES  ->  about ENTRIES files and folders under DIR.

short: three levels of folders with files at the bottom; names vary in length so that
       thresholds select a share. Paths are short.
long:  a file share as it looks before a migration: nested folders with long names made of
       words, so that the median path is well over 350 characters.
"""
import argparse
import os
import random

WORDS = [
    "project", "archive", "backup", "report", "final", "draft", "budget", "minutes", "review",
    "shared", "photos", "scans", "notes", "data", "legal", "sales", "plans", "old", "misc",
    "docs", "team", "client", "meeting", "invoice", "contract", "version", "copy", "2019",
    "2020", "2021",
]
EXTENSIONS = [".docx", ".xlsx", ".pdf", ".txt", ".pptx", ".jpg", ".msg", ".csv"]


def short_tree(root, total):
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
    return made


def long_tree(root, total):
    rng = random.Random(20261221)

    def name(is_file):
        words = "_".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
        if rng.random() < 0.5:
            words += f"_{rng.randint(1, 9999)}"
        return words + (rng.choice(EXTENSIONS) if is_file else "")

    os.makedirs(root, exist_ok=True)
    folders = [(root, 0)]  # (path, depth), in the order made
    made = 0
    used = set()
    while made < total:
        if rng.random() < 0.7:
            parent, depth = folders[rng.randrange(max(0, len(folders) - 200), len(folders))]
        else:
            parent, depth = folders[rng.randrange(len(folders))]
        is_folder = rng.random() < 0.08 and depth < 40
        path = os.path.join(parent, name(not is_folder))
        if path in used:
            continue
        used.add(path)
        if is_folder:
            os.mkdir(path)
            folders.append((path, depth + 1))
        else:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o644))
        made += 1
    return made


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--profile", choices=["short", "long"], default="short")
    parser.add_argument("dir")
    parser.add_argument("entries", type=int)
    args = parser.parse_args()
    make = long_tree if args.profile == "long" else short_tree
    print(make(args.dir, args.entries))


if __name__ == "__main__":
    main()
