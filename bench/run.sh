#!/usr/bin/env bash
# Benchmarks against GNU find in the same run. Not a test: it prints figures and ratios.
#   bash bench/run.sh [ENTRIES]      (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
bash scripts/build.sh >/dev/null
tree=${KESTOVAR_BENCH_TREE:-/tmp/kestovar-bench-tree-$entries}
if [ ! -d "$tree" ]; then
    echo "making $tree ..."
    /usr/bin/python3 bench/make_tree.py "$tree" "$entries" >/dev/null
fi
total=$(find "$tree" -mindepth 1 | wc -l)
few=$(( ${#tree} + 60 )) # a threshold that leaves a few percent of the paths
export QT_QPA_PLATFORM=offscreen

best() { sort -n | head -n1; }
seconds() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -n1; }

echo "tree: $tree ($total entries)"
for threshold in "$few" 0; do
    find_s=$(for _ in 1 2 3; do seconds sh -c "find '$tree' -mindepth 1 | awk 'length(\$0) > $threshold' >/dev/null"; done | best)
    engine=$(for _ in 1 2 3; do ./build/bench/bench_engine "$tree" "$threshold"; done | sort -t= -k2 -n | head -n1)
    engine_s=$(sed 's/.*engine_seconds=\([0-9.]*\).*/\1/' <<<"$engine")
    echo "threshold $threshold: find|awk ${find_s}s; engine: $engine; ratio $(awk "BEGIN{printf \"%.2f\", $engine_s/$find_s}")"
    window=$(./build/bench/bench_window "$tree" "$threshold" 2>/dev/null)
    window_s=$(sed 's/.*window_seconds=\([0-9.]*\).*/\1/' <<<"$window")
    echo "threshold $threshold: window: $window; ratio $(awk "BEGIN{printf \"%.2f\", $window_s/$find_s}")"
done
for rows in 100000 1000000; do
    out=$(mktemp -d)
    echo "reports: $(./build/bench/bench_reports "$rows" "$out")"
    rm -rf "$out"
done
