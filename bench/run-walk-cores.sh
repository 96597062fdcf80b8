#!/usr/bin/env bash
# kestovar-scan against GNU find on the long tree at 2, 4 and all cores (taskset), in
# interleaved rounds: each round times the peer and the scan back to back on the same cores,
# and the ratio is taken per round. Two pairs: a threshold with few hits (-q 400 against
# find | awk) and every entry a hit (-q 0 against find -print). Prints every round's ratio,
# their median, and the load average when the rounds began: the machine may be shared.
#   bash bench/run-walk-cores.sh [ENTRIES] [ROUNDS] [OTHER_SCAN...]   (default 1000000, 5
#   rounds; each OTHER_SCAN, another build of kestovar-scan such as an older one, is timed in
#   the same rounds beside build/cli/kestovar-scan)
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
rounds=${2:-5}
shift 2 || true
scans=(./build/cli/kestovar-scan "$@")
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j6 --target kestovar-scan >/dev/null
. bench/common.sh
bench_tree long "$entries"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
all=$(nproc)
echo "long tree $tree ($total entries, median path $median), $rounds rounds"
for n in 2 4 "$all"; do
    # The highest-numbered cores: other work pinned to a machine's first cores leaves them be.
    pin="taskset -c $((all - n))-$((all - 1))"
    for pair in "400|find '$tree' -mindepth 1 | awk 'length(\$0) > 400' >/dev/null" \
                "0|find '$tree' -mindepth 1 -print >/dev/null"; do
        threshold=${pair%%|*}
        peer=${pair#*|}
        echo "  $n cores, -q $threshold, load $(cut -d' ' -f1-3 /proc/loadavg):"
        declare -A got=()
        for _ in $(seq 1 "$rounds"); do
            p=$(seconds $pin sh -c "$peer")
            line="    peer ${p}s"
            for i in "${!scans[@]}"; do
                s=$(seconds $pin "${scans[$i]}" -q "$threshold" "$tree")
                got[$i]+="$(ratio "$s" "$p") "
                line+=", ${scans[$i]} ${s}s ($(ratio "$s" "$p")x)"
            done
            echo "$line"
        done
        for i in "${!scans[@]}"; do
            echo "    ${scans[$i]}: median $(tr ' ' '\n' <<<"${got[$i]}" | grep . | median)x the peer"
        done
        unset got
    done
done
