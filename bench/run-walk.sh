#!/usr/bin/env bash
# The walk against GNU find in the same run: the engine (scan session) and the walk alone with
# 1, 2, 4, ... listing threads, at the "few hits" threshold and at 0, on both tree profiles;
# then the same on one core. Not a test: it prints figures and ratios (best of 3 each).
#   bash bench/run-walk.sh [ENTRIES] [PROFILE...]   (default 1000000, profiles long and short)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
shift || true
profiles=("$@")
[ ${#profiles[@]} -gt 0 ] || profiles=(long short)
bash scripts/build.sh >/dev/null

. bench/common.sh
field() { sed "s/.*$1=\([0-9.]*\).*/\1/"; }
find_awk() { # tree threshold [prefix command]
    for _ in 1 2 3; do seconds ${3:-} sh -c "find '$1' -mindepth 1 | awk 'length(\$0) > $2' >/dev/null"; done | best
}
walk() { # tree threshold threads [prefix command]
    for _ in 1 2 3; do ${4:-} ./build/bench/bench_walk "$1" "$2" "$3"; done | sort -t= -k2 -n | head -n1
}
engine() { # tree threshold [prefix command]
    for _ in 1 2 3; do ${3:-} ./build/bench/bench_engine "$1" "$2"; done | sort -t= -k2 -n | head -n1
}

for profile in "${profiles[@]}"; do
    bench_tree "$profile" "$entries"
    echo "profile $profile: $tree ($total entries), machine threads $(./build/bench/bench_walk "$tree" 999999999 | sed 's/.*threads=\([0-9]*\).*/\1/')"
    for threshold in "$few" 0; do
        find_s=$(find_awk "$tree" "$threshold")
        e=$(engine "$tree" "$threshold")
        one=$(walk "$tree" "$threshold" 1)
        echo "  threshold $threshold: find|awk ${find_s}s"
        echo "    engine: $e; ratio $(ratio "$(field engine_seconds <<<"$e")" "$find_s")"
        echo "    walk, 1 thread: $one; ratio $(ratio "$(field walk_seconds <<<"$one")" "$find_s")"
        for threads in 2 4 8 12 16; do
            w=$(walk "$tree" "$threshold" "$threads")
            echo "    walk, $threads threads: $w; ratio $(ratio "$(field walk_seconds <<<"$w")" "$find_s"), $(ratio "$(field walk_seconds <<<"$one")" "$(field walk_seconds <<<"$w")")x the 1-thread walk"
        done
    done
    # One core: the machine's thread count is then 1, which must cost nothing over the 1-thread
    # walk.
    find_s=$(find_awk "$tree" "$few" "taskset -c 0")
    auto=$(walk "$tree" "$few" 0 "taskset -c 0")
    one=$(walk "$tree" "$few" 1 "taskset -c 0")
    e=$(engine "$tree" "$few" "taskset -c 0")
    echo "  one core, threshold $few: find|awk ${find_s}s; walk as the machine says: $auto; 1 thread: $one; ratio $(ratio "$(field walk_seconds <<<"$auto")" "$(field walk_seconds <<<"$one")"); engine: $e"
done
