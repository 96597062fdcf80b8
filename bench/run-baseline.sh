#!/usr/bin/env bash
# kestovar-scan --baseline against the same scan alone, on the long-path tree with every entry
# a hit (threshold 0: a million rows). Not a test: it prints figures and ratios.
#   bash bench/run-baseline.sh [ENTRIES] [ROUNDS]   (defaults 1000000, 7)
# The baselines are the scan's own lists, CSV and JSON Lines, made first; each round runs the
# scan alone, with the CSV and with the JSON Lines as baseline, and with a list of no paths
# (what marking the hits costs without the reading of a list), one after the other, so that
# all see the same load. Per round: the seconds, the peak resident size and the ratios; then
# the medians, the spread of the ratios and the load average before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
rounds=${2:-7}
. bench/common.sh
bench_build
scan=${KESTOVAR_SCAN:-./build/cli/kestovar-scan} # another build to compare: KESTOVAR_SCAN=...
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

bench_tree long "$entries"
"$scan" -q --csv="$out/base.csv" 0 "$tree" >/dev/null || true
"$scan" -q --json="$out/base.json" 0 "$tree" >/dev/null || true
printf 'path,length\n' >"$out/none.csv"
echo "profile long: $tree ($total entries), threshold 0;" \
     "baselines: CSV $(wc -c <"$out/base.csv") bytes, JSON Lines $(wc -c <"$out/base.json") bytes"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# Seconds and peak kilobytes of one run, "S KB"; the listing goes to /dev/null.
timed() { { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null || true; } | tail -n1; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$out/rounds"
for r in $(seq 1 "$rounds"); do
    read -r plain_s plain_kb < <(timed "$scan" -q 0 "$tree")
    read -r csv_s csv_kb < <(timed "$scan" -q --baseline="$out/base.csv" 0 "$tree")
    read -r json_s json_kb < <(timed "$scan" -q --baseline="$out/base.json" 0 "$tree")
    read -r none_s _ < <(timed "$scan" -q --baseline="$out/none.csv" 0 "$tree")
    csv_r=$(ratio "$csv_s" "$plain_s")
    json_r=$(ratio "$json_s" "$plain_s")
    none_r=$(ratio "$none_s" "$plain_s")
    echo "$plain_s $csv_s $json_s $csv_r $json_r $plain_kb $csv_kb $json_kb $none_s $none_r" \
        >>"$out/rounds"
    echo "  round $r: alone ${plain_s}s ${plain_kb} KB; --baseline CSV ${csv_s}s ${csv_kb} KB" \
         "(${csv_r}x); JSON Lines ${json_s}s ${json_kb} KB (${json_r}x);" \
         "no paths ${none_s}s (${none_r}x)"
done
col() { awk -v c="$1" '{ print $c }' "$out/rounds" | median; }
most() { awk -v c="$1" '$c > m { m = $c } END { print m }' "$out/rounds"; }
least() { awk -v c="$1" 'NR == 1 || $c < m { m = $c } END { print m }' "$out/rounds"; }
echo "medians: alone $(col 1)s; --baseline CSV $(col 2)s, ratio $(col 4)x" \
     "($(least 4)-$(most 4)x); JSON Lines $(col 3)s, ratio $(col 5)x ($(least 5)-$(most 5)x);" \
     "no paths $(col 9)s, ratio $(col 10)x ($(least 10)-$(most 10)x)"
echo "peak resident: alone $(most 6) KB; CSV $(most 7) KB; JSON Lines $(most 8) KB"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
