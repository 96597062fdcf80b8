#!/usr/bin/env python3
"""How far the plan's greedy ranking is from the fewest renames, on small random trees.

    python3 bench/plan_gap.py [KESTOVAR_SCAN] [TREES]   (default build/cli/kestovar-scan, 300)

Each tree is made on disk and given to `kestovar-scan --plan` at a threshold that a part of
its paths pass. The rows read back give the greedy: the renames it takes (rows that fix one
more) and how many long paths each of its first k renames fix together. A brute force over
every set of folders, made here from the paths alone (a folder alone fixes a long path at or
beneath it that is over by less than its name is long), gives the fewest renames that fix as
many, and for each k the most that any k renames fix. A third figure counts the long paths
that only renames together (each name losing part) would fix, which no row counts.
Not a test: it prints figures.
"""
import itertools
import os
import random
import shutil
import subprocess
import sys
import tempfile

scan = sys.argv[1] if len(sys.argv) > 1 else "build/cli/kestovar-scan"
trees = int(sys.argv[2]) if len(sys.argv) > 2 else 300


def grow(rng, above, depth, out):
    """Entries as the walk lists them: a folder's folders, then its files, then each folder's tree."""
    def name():
        return "".join(rng.choice("abcdefgh") for _ in range(rng.randint(1, 10)))
    used = set()
    def fresh():
        while True:
            n = name()
            if n not in used:
                used.add(n)
                return n
    folders = [above + [fresh()] for _ in range(0 if depth >= 3 else rng.randint(0, 3))]
    files = [above + [fresh()] for _ in range(rng.randint(0, 3))]
    out += [(f, True) for f in folders] + [(f, False) for f in files]
    for f in folders:
        grow(rng, f, depth + 1, out)


def one(seed, top):
    rng = random.Random(seed)
    entries = []
    grow(rng, [], 0, entries)
    if not entries:
        return None
    os.makedirs(top)
    for names, folder in entries:
        path = os.path.join(top, *names)
        os.mkdir(path) if folder else open(path, "w").close()
    full = lambda names: "/".join([top] + names)
    longest = max(len(full(n)) for n, _ in entries)
    threshold = longest - rng.randint(1, 16)
    hits = [tuple(n) for n, _ in entries if len(full(n)) > threshold]
    over = {h: len(full(list(h))) - threshold for h in hits}
    folders = {h[:d] for h in hits for d in range(1, len(h) + 1)
               if d < len(h) or os.path.isdir(full(list(h)))}
    fixes = {f: {h for h in hits if h[:len(f)] == f and over[h] < len(f[-1])} for f in folders}
    fixable = set().union(*fixes.values()) if fixes else set()

    r = subprocess.run([scan, "-q", "--plan", str(threshold), top], capture_output=True, timeout=60)
    rows = [l.split("\t") for l in r.stdout.decode().split("\n")[1:] if l]
    greedy = [int(row[1]) for row in rows if int(row[1]) > 0]
    assert sum(greedy) == len(fixable), (seed, greedy, len(fixable))

    # The most that k renames fix, for each k up to the greedy's count.
    best = []
    sets = [s for s in fixes.values() if s]
    for k in range(1, len(greedy) + 1):
        best.append(max(len(set().union(*c)) for c in itertools.combinations(sets, k)))
    fewest = next(k for k, b in enumerate(best, 1) if b == len(fixable)) if greedy else 0

    # Long paths that no single rename fixes but that the names above them could, together.
    together = sum(1 for h in hits if h not in fixable
                   and sum(len(n) - 1 for n in h[:-1]) + (len(h[-1]) - 1 if h in folders else 0) >= over[h])
    return len(greedy), fewest, list(itertools.accumulate(greedy)), best, together, len(hits)


def main():
    work = tempfile.mkdtemp(prefix="kestovar-plan-gap-")
    try:
        stats = {"trees": 0, "same": 0, "extra": 0, "worst": 0, "k_short": 0, "k_all": 0,
                 "together": 0, "hits": 0}
        for seed in range(1, trees + 1):
            got = one(seed, os.path.join(work, str(seed)))
            if not got:
                continue
            renames, fewest, greedy_k, best_k, together, hits = got
            stats["trees"] += 1
            stats["same"] += renames == fewest
            stats["extra"] += renames - fewest
            stats["worst"] = max(stats["worst"], renames - fewest)
            stats["k_all"] += len(best_k)
            stats["k_short"] += sum(1 for g, b in zip(greedy_k, best_k) if g < b)
            stats["together"] += together
            stats["hits"] += hits
        print("%d trees: the greedy takes the fewest renames in %d (%.1f%%); %d renames more in all, "
              "at most %d in one tree" % (stats["trees"], stats["same"], 100.0 * stats["same"] / stats["trees"],
                                          stats["extra"], stats["worst"]))
        print("its first k renames fix fewer than the best k in %d of %d (tree, k) pairs" %
              (stats["k_short"], stats["k_all"]))
        print("long paths that only renames together would fix: %d of %d (%.1f%%)" %
              (stats["together"], stats["hits"], 100.0 * stats["together"] / max(1, stats["hits"])))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
