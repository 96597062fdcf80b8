#!/usr/bin/env bash
# The window on result lines far longer than the area is wide, against GNU find in the same
# run: 41 lines of about 40,000 characters, 20,000 lines of about 10,000, and a chain of
# folders 20,000 deep at threshold 0. Not a test: it prints figures and ratios.
#   bash bench/run_long_lines.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null
export QT_QPA_PLATFORM=offscreen

. bench/common.sh

run() { # NAME KIND ARGS...
    local tree=/tmp/kestovar-bench-$1 kind=$2
    shift 2
    local threshold
    threshold=$(/usr/bin/python3 bench/make_long_lines.py "$kind" "$tree" "$@")
    local find_s window window_s
    find_s=$(for _ in 1 2 3; do seconds sh -c "find '$tree' -mindepth 1 | awk 'length(\$0) > $threshold' >/dev/null"; done | best)
    window=$(for _ in 1 2 3; do ./build/bench/bench_window "$tree" "$threshold" 2>/dev/null; done | sort -t= -k2 -n | head -n1)
    window_s=$(sed 's/.*window_seconds=\([0-9.]*\).*/\1/' <<<"$window")
    echo "$tree (threshold $threshold): find|awk ${find_s}s; window: $window; ratio $(ratio "$window_s" "$find_s")"
}

run wide-40000 wide 40000 41
run wide-10000 wide 10000 20000
run deep-20000 deep 20000
