#!/usr/bin/env bash
# The walk on a file system that sleeps 1 ms on every directory listing (bench/fuse/latencyfs.c,
# a read-only FUSE passthrough), against GNU find and the 1-thread walk in the same run.
# Needs /dev/fuse and root; installs Debian's libfuse3-dev and fuse3 when they are missing.
#   bash bench/run-fuse.sh [ENTRIES]   (default 60000, a smaller copy of the long profile)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-60000}
for p in libfuse3-dev fuse3; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p" >/dev/null
done
bash scripts/build.sh >/dev/null
fs=build/bench/latencyfs
gcc -O2 -Wall -Wextra -o "$fs" bench/fuse/latencyfs.c $(pkg-config fuse3 --cflags --libs)

tree=/tmp/kestovar-bench-long-$entries
[ -d "$tree" ] || /usr/bin/python3 bench/make_tree.py --profile long "$tree" "$entries" >/dev/null
mnt=$(mktemp -d /tmp/kestovar-fuse-XXXXXX)
"$fs" "$tree" "$mnt" -o ro,max_threads=64
trap 'fusermount3 -u "$mnt"; rmdir "$mnt"' EXIT

. bench/common.sh
field() { sed "s/.*$1=\([0-9.]*\).*/\1/"; }
walk() { for _ in 1 2 3; do ./build/bench/bench_walk "$mnt" 0 "$1"; done | sort -t= -k2 -n | head -n1; }
find_s=$(for _ in 1 2 3; do /usr/bin/time -f %e sh -c "find '$mnt' -mindepth 1 | awk 'length(\$0) > 0' >/dev/null" 2>&1 | tail -n1; done | best)
one=$(walk 1)
echo "latency 1 ms per listing, $tree ($(find "$tree" -type d | wc -l) folders): find|awk ${find_s}s"
echo "  walk, 1 thread: $one"
for threads in 0 2 4 8 16 32; do
    w=$(walk "$threads")
    echo "  walk, ${threads/#0/machine} threads: $w; $(awk "BEGIN{printf \"%.1f\", $(field walk_seconds <<<"$one")/$(field walk_seconds <<<"$w")}")x the 1-thread walk, $(awk "BEGIN{printf \"%.2f\", $(field walk_seconds <<<"$w")/$find_s}")x find|awk"
done
