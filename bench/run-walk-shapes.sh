#!/usr/bin/env bash
# The walk on the shapes that once made the listers slower or different, each against GNU find
# in the same rounds: a comb 10,000 deep on 1, 2 and 4 cores, openat calls at 1, 2, 4 and 8 cores
# on the comb and on the long tree, 1,000 folder operands, wide folders, and the long tree with
# few hits. Then the FUSE file system that sleeps 0, 1 and 5 ms per listing
# (bench/fuse/latencyfs.c). Each shape also gives the machine's walk against the one-thread walk
# (bench_walk, the same rounds): it must never be slower.
# Every timing is taken in interleaved rounds (KESTOVAR_BENCH_ROUNDS, default 5): each round
# times both sides back to back on the same cores, and prints the ratio of each round, their
# median and spread, and the load average when the rounds began. KESTOVAR_SHAPES picks shapes
# (default "comb operands wide long fuse"; the wide folders take 400 MB of disk).
# Not a test: it prints figures. Needs strace, taskset, /dev/fuse and root.
#   bash bench/run-walk-shapes.sh [ENTRIES]   (default 1000000 for the long tree)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
rounds=${KESTOVAR_BENCH_ROUNDS:-5}
shapes=" ${KESTOVAR_SHAPES:-comb operands wide long fuse} "
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j6 --target kestovar-scan bench_walk latencyfs >/dev/null
. bench/common.sh
scan=./build/cli/kestovar-scan
cores() { [ "$1" = 1 ] && echo 0 || echo "0-$(($1 - 1))"; }
wants() { [[ $shapes == *" $1 "* ]]; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# spread RATIO...: the ratios, then their median and range.
spread() {
    printf '%s\n' "$@" | sort -n | awk -v all="$*" '{ v[NR] = $1 }
        END { printf "%s; median %s (%s-%s)", all, v[int((NR + 1) / 2)], v[1], v[NR] }'
}
walk_s() { sed 's/.*walk_seconds=\([0-9.]*\).*/\1/'; }
# machine_vs_one TREE [CORES]: the machine's walk over the one-thread walk, round by round.
machine_vs_one() {
    local pin=${2:+taskset -c $(cores "$2")} one many ratios=() ones=() at
    at=$(load)
    for _ in $(seq 1 "$rounds"); do
        one=$($pin ./build/bench/bench_walk "$1" 1000000 1 | walk_s)
        many=$($pin ./build/bench/bench_walk "$1" 1000000 0 | walk_s)
        ones+=("$one")
        ratios+=("$(awk "BEGIN{ printf \"%.2f\", $many / $one }")")
    done
    echo "1-thread walk median $(printf '%s\n' "${ones[@]}" | sort -n |
        awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')s; machine/1-thread per round" \
        "$(spread "${ratios[@]}")x, load $at"
}
# versus_find LABEL PIN PEER SCAN_ARGS...: kestovar-scan over `sh -c PEER`, round by round.
versus_find() {
    local label=$1 pin=$2 peer=$3 f w ratios=() at
    shift 3
    at=$(load)
    for _ in $(seq 1 "$rounds"); do
        f=$(seconds $pin sh -c "$peer")
        w=$(seconds $pin "$scan" "$@")
        ratios+=("$(awk "BEGIN{ printf \"%.2f\", ($w + 0.005) / ($f + 0.005) }")")
    done
    echo "  $label: kestovar-scan/find|awk per round $(spread "${ratios[@]}")x, load $at"
}
find_awk() { echo "find $1 -mindepth 1 | awk 'length(\$0) > 1000000' >/dev/null"; }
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
if wants comb; then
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
    echo "comb 10,000 deep (30,000 entries), no hits, $rounds rounds:"
    for n in 1 2 4; do
        versus_find "$n cores" "taskset -c $(cores "$n")" "$(find_awk "$comb")" -q 1000000 "$comb"
    done
    for n in 2 "$(nproc)"; do echo "  $n cores: $(machine_vs_one "$comb" "$n")"; done
    one=$(openats 1 1000000 "$comb")
    echo "  openat calls: 1 core $one"
    for n in 2 4 8; do
        c=$(openats "$n" 1000000 "$comb")
        echo "  openat calls: $n cores $c, $(ratio "$c" "$one")x the 1-core walk"
    done
    rm -rf "$comb"
fi

if wants operands; then
    echo "1,000 folder operands, each with two levels of subfolders, $rounds rounds:"
    ops=()
    for i in $(seq 1 1000); do
        mkdir -p "$work/ops/home$i/docs/old"
        : >"$work/ops/home$i/docs/old/f"
        ops+=("$work/ops/home$i")
    done
    versus_find "all cores" "" "$(find_awk "${ops[*]}")" -q 1000000 "${ops[@]}"
    printf '%s\n' "${ops[@]}" >"$work/ops.txt"
    echo "  2 cores: $(machine_vs_one "@$work/ops.txt" 2)"
    rm -rf "$work/ops"
fi

if wants wide; then
    echo "wide folders: 200 folders of 500 empty subfolders and 500 files each (200,200 entries):"
    /usr/bin/python3 - "$work/wide" <<'PY'
import os, sys
for i in range(200):
    d = os.path.join(sys.argv[1], f"w{i}")
    for j in range(500):
        os.makedirs(os.path.join(d, f"sub{j}"))
        open(os.path.join(d, f"file{j}"), "w").close()
PY
    versus_find "all cores" "" "$(find_awk "$work/wide")" -q 1000000 "$work/wide"
    for n in 2 "$(nproc)"; do echo "  $n cores: $(machine_vs_one "$work/wide" "$n")"; done
    rm -rf "$work/wide"
fi

if wants long; then
    bench_tree long "$entries"
    echo "long tree, $tree ($total entries), few hits (> $few), $rounds rounds:"
    for n in 1 "$(nproc)"; do
        versus_find "$n cores" "taskset -c $(cores "$n")" \
            "find '$tree' -mindepth 1 | awk 'length(\$0) > $few' >/dev/null" -q "$few" "$tree"
    done
    one=$(openats 1 "$few" "$tree")
    for n in 2 4 8; do
        c=$(openats "$n" "$few" "$tree")
        echo "  openat calls: $n cores $c, $(ratio "$c" "$one")x the 1-core walk ($one)"
    done
fi

if wants fuse; then
    small=/tmp/kestovar-bench-long-60000
    [ -d "$small" ] || /usr/bin/python3 bench/make_tree.py --profile long "$small" 60000 >/dev/null
    mnt=$work/mnt
    mkdir "$mnt"
    trap 'fusermount3 -u "$mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
    for delay in 0 1000 5000; do
        LATENCYFS_DELAY_US=$delay ./build/tests/latencyfs "$small" "$mnt" -o ro,max_threads=128
        echo "FUSE, $((delay / 1000)) ms per listing, $small ($(find "$small" -type d | wc -l) folders):"
        f=$(seconds sh -c "$(find_awk "$mnt")")
        if [ "$delay" -ge 5000 ]; then # one round each: a 1-thread walk takes minutes
            one=$(./build/bench/bench_walk "$mnt" 1000000 1 | walk_s)
            many=$(./build/bench/bench_walk "$mnt" 1000000 0 | walk_s)
            echo "  find|awk ${f}s, 1-thread walk ${one}s, machine walk ${many}s:" \
                "$(ratio "$many" "$one")x the 1-thread walk, load $(load)"
        else
            echo "  find|awk ${f}s, $(machine_vs_one "$mnt")"
        fi
        fusermount3 -u "$mnt"
    done
fi
