#!/usr/bin/env bash
# Many folder operands, each an empty folder: the walk as the machine gives it against the
# one-thread walk, both on the same cores, in interleaved rounds, with the ratio of each round
# and their median (GNU find on the same operands for scale). The machine's walk must cost at
# most 1.05x the one-thread walk at any count.
#   bash bench/run-walk-operands.sh [CORES] [ROUNDS]   (default 2 cores, 11 rounds)
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${1:-2}
rounds=${2:-11}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j6 --target bench_walk >/dev/null
. bench/common.sh
pin="taskset -c 0-$((cores - 1))"
work=$(mktemp -d /tmp/kestovar-bench-operands-XXXXXX)
trap 'rm -rf "$work"' EXIT
walk_s() { $pin ./build/bench/bench_walk "@$1" 0 "$2" | sed 's/.*walk_seconds=\([0-9.]*\).*/\1/'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
echo "empty folder operands on $cores cores, $rounds rounds:"
for count in 10 100 1000 10000; do
    list=$work/ops-$count.txt
    for i in $(seq 1 "$count"); do
        mkdir -p "$work/ops/e$i"
        echo "$work/ops/e$i"
    done >"$list"
    ratios=()
    one_all=()
    for _ in $(seq 1 "$rounds"); do
        one=$(walk_s "$list" 1)
        auto=$(walk_s "$list" 0)
        one_all+=("$one")
        ratios+=("$(awk "BEGIN{ printf \"%.3f\", ($auto + 1e-6) / ($one + 1e-6) }")")
    done
    f=$(seconds $pin sh -c "find \$(cat '$list') -mindepth 1 >/dev/null")
    echo "  $count operands: one thread $(printf '%s\n' "${one_all[@]}" | median)s," \
         "machine/one per round: ${ratios[*]}; median $(printf '%s\n' "${ratios[@]}" | median)x" \
         "(find ${f}s)"
done
