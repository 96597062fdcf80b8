#!/usr/bin/env bash
# The walk on the shapes that once made the listers slower or different, each against GNU find
# in the same run (best of 3): a comb 10,000 deep on 2 cores, openat calls at 1, 2, 4 and 8
# cores on the comb and on the long tree, 1,000 folder operands, wide folders, and the long tree
# with few hits. Then the FUSE file system that sleeps 0, 1 and 5 ms per listing
# (bench/fuse/latencyfs.c). Each shape also gives the machine's walk against the one-thread walk
# (bench_walk, best of 3 each): it must never be slower.
# Not a test: it prints figures. Needs strace, taskset, /dev/fuse and root.
#   bash bench/run-walk-shapes.sh [ENTRIES]   (default 1000000 for the long tree)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j6 --target kestovar-scan bench_walk latencyfs >/dev/null
. bench/common.sh
scan=./build/cli/kestovar-scan
cores() { [ "$1" = 1 ] && echo 0 || echo "0-$(($1 - 1))"; }
best_of() { for _ in 1 2 3; do seconds "$@"; done | best; }
walk_s() { sed 's/.*walk_seconds=\([0-9.]*\).*/\1/'; }
# machine_vs_one TREE [CORES]: the machine's walk over the one-thread walk, best of 3 each.
machine_vs_one() {
    local pin=${2:+taskset -c $(cores "$2")} one many
    one=$(for _ in 1 2 3; do $pin ./build/bench/bench_walk "$1" 1000000 1 | walk_s; done | best)
    many=$(for _ in 1 2 3; do $pin ./build/bench/bench_walk "$1" 1000000 0 | walk_s; done | best)
    echo "machine walk ${many}s, 1-thread walk ${one}s: $(ratio "$many" "$one")x the 1-thread walk"
}
find_awk() { best_of ${2:+taskset -c "$2"} sh -c "find $1 -mindepth 1 | awk 'length(\$0) > 1000000' >/dev/null"; }
openats() { # cores, then the scan's arguments
    local n=$1 out
    shift
    out=$(mktemp)
    taskset -c "$(cores "$n")" strace -f -c -o "$out" -e trace=openat "$scan" -q "$@" >/dev/null || true
    awk '$NF == "openat" { print $4 }' "$out"
    rm -f "$out"
}

work=$(mktemp -d /tmp/kestovar-bench-shapes-XXXXXX)
trap 'rm -rf "$work"' EXIT
comb=$work/comb
mkdir "$comb"
/usr/bin/python3 - "$comb" <<'PY'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for _ in range(10000):
    os.mkdir("s", dir_fd=fd); os.mkdir("n", dir_fd=fd)
    s = os.open("s", os.O_RDONLY, dir_fd=fd)
    os.close(os.open("f", os.O_CREAT | os.O_WRONLY, dir_fd=s)); os.close(s)
    nxt = os.open("n", os.O_RDONLY, dir_fd=fd); os.close(fd); fd = nxt
PY

echo "comb 10,000 deep (30,000 entries), no hits:"
for n in 1 2 4; do
    f=$(find_awk "$comb" "$(cores "$n")")
    w=$(best_of taskset -c "$(cores "$n")" "$scan" -q 1000000 "$comb")
    echo "  $n cores: kestovar-scan ${w}s, find|awk ${f}s: $(ratio "$w" "$f")x find"
done
for n in 2 "$(nproc)"; do echo "  $n cores: $(machine_vs_one "$comb" "$n")"; done
one=$(openats 1 1000000 "$comb")
echo "  openat calls: 1 core $one"
for n in 2 4 8; do
    c=$(openats "$n" 1000000 "$comb")
    echo "  openat calls: $n cores $c, $(ratio "$c" "$one")x the 1-core walk"
done

echo "1,000 folder operands, each with two levels of subfolders:"
ops=()
for i in $(seq 1 1000); do
    mkdir -p "$work/ops/home$i/docs/old"
    : >"$work/ops/home$i/docs/old/f"
    ops+=("$work/ops/home$i")
done
f=$(best_of sh -c "find ${ops[*]} -mindepth 1 | awk 'length(\$0) > 1000000' >/dev/null")
w=$(best_of "$scan" -q 1000000 "${ops[@]}")
echo "  kestovar-scan ${w}s, find|awk ${f}s: $(ratio "$w" "$f")x find|awk"
printf '%s\n' "${ops[@]}" >"$work/ops.txt"
echo "  2 cores: $(machine_vs_one "@$work/ops.txt" 2)"

echo "wide folders: 200 folders of 500 empty subfolders and 500 files each (200,200 entries):"
/usr/bin/python3 - "$work/wide" <<'PY'
import os, sys
for i in range(200):
    d = os.path.join(sys.argv[1], f"w{i}")
    for j in range(500):
        os.makedirs(os.path.join(d, f"sub{j}"))
        open(os.path.join(d, f"file{j}"), "w").close()
PY
f=$(find_awk "$work/wide")
w=$(best_of "$scan" -q 1000000 "$work/wide")
echo "  kestovar-scan ${w}s, find|awk ${f}s: $(ratio "$w" "$f")x find|awk"
for n in 2 "$(nproc)"; do echo "  $n cores: $(machine_vs_one "$work/wide" "$n")"; done

bench_tree long "$entries"
echo "long tree, $tree ($total entries), few hits (> $few):"
f=$(best_of sh -c "find '$tree' -mindepth 1 | awk 'length(\$0) > $few' >/dev/null")
for n in 1 "$(nproc)"; do
    w=$(best_of taskset -c "$(cores "$n")" "$scan" -q "$few" "$tree")
    echo "  $n cores: kestovar-scan ${w}s, find|awk ${f}s: $(ratio "$w" "$f")x find|awk"
done
one=$(openats 1 "$few" "$tree")
for n in 2 4 8; do
    c=$(openats "$n" "$few" "$tree")
    echo "  openat calls: $n cores $c, $(ratio "$c" "$one")x the 1-core walk ($one)"
done

small=/tmp/kestovar-bench-long-60000
[ -d "$small" ] || /usr/bin/python3 bench/make_tree.py --profile long "$small" 60000 >/dev/null
mnt=$work/mnt
mkdir "$mnt"
trap 'fusermount3 -u "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
for delay in 0 1000 5000; do
    LATENCYFS_DELAY_US=$delay ./build/tests/latencyfs "$small" "$mnt" -o ro,max_threads=128
    echo "FUSE, $((delay / 1000)) ms per listing, $small ($(find "$small" -type d | wc -l) folders):"
    f=$(seconds sh -c "find '$mnt' -mindepth 1 | awk 'length(\$0) > 1000000' >/dev/null")
    if [ "$delay" -ge 5000 ]; then # one round each: a 1-thread walk takes minutes
        one=$(./build/bench/bench_walk "$mnt" 1000000 1 | walk_s)
        many=$(./build/bench/bench_walk "$mnt" 1000000 0 | walk_s)
        echo "  find|awk ${f}s, 1-thread walk ${one}s, machine walk ${many}s: $(ratio "$many" "$one")x the 1-thread walk"
    else
        echo "  find|awk ${f}s, $(machine_vs_one "$mnt")"
    fi
    fusermount3 -u "$mnt"
done
