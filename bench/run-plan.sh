#!/usr/bin/env bash
# The plan, the baseline and the HTML report of kestovar-scan, against the same run without
# them, on the long-path tree. Not a test: it prints figures and ratios.
#   bash bench/run-plan.sh [ENTRIES]   (default 1000000)
# Every entry a hit (threshold 0) and the few-hits threshold; best of three each, with the
# peak memory. The HTML report at 1,000,000 and about 100,000 hits: its size, the time to make
# it, and how long headless chromium takes to open it (bench/html_open.py). Last, a rules run's
# page at every entry a hit against that run's listing into a file.
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
[ -n "${KESTOVAR_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
scan=${KESTOVAR_SCAN:-./build/cli/kestovar-scan} # another build to compare: KESTOVAR_SCAN=...
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. bench/common.sh
# Seconds and peak kilobytes of one run, "S KB".
timed() { { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null || true; } | tail -n1; }
best_of_3() { for _ in 1 2 3; do timed "$@"; done | sort -n | head -n1; }

bench_tree long "$entries"
echo "profile long: $tree ($total entries), few-hits threshold $few"
for threshold in 0 "$few"; do
    read -r plain_s plain_kb < <(best_of_3 "$scan" -q "$threshold" "$tree")
    read -r plan_s plan_kb < <(best_of_3 "$scan" -q --plan "$threshold" "$tree")
    hits=$( ("$scan" -q "$threshold" "$tree" || true) | wc -l)
    "$scan" -q --csv="$out/base.csv" "$threshold" "$tree" >/dev/null || true
    read -r base_s base_kb < <(best_of_3 "$scan" -q --baseline="$out/base.csv" "$threshold" "$tree")
    echo "  threshold $threshold ($hits hits): listing ${plain_s}s ${plain_kb} KB;" \
         "--plan ${plan_s}s ${plan_kb} KB, ratio $(ratio "$plan_s" "$plain_s");" \
         "--baseline (its own CSV) ${base_s}s ${base_kb} KB, ratio $(ratio "$base_s" "$plain_s")"
done
./build/bench/bench_plan "$tree" 0 | tail -n1 | sed 's/^/  engine alone: /'

# About 100,000 hits: the threshold that the longest tenth of the paths pass.
tenth=$(find "$tree" -mindepth 1 | awk '{ print length($0) }' | sort -n | awk '{ l[NR] = $1 } END { print l[int(NR * 0.9)] }')
for threshold in 0 "$tenth"; do
    read -r html_s html_kb < <(best_of_3 "$scan" -q --html="$out/r.html" "$threshold" "$tree")
    hits=$( ("$scan" -q "$threshold" "$tree" || true) | wc -l)
    size=$(wc -c <"$out/r.html")
    echo "  --html at threshold $threshold ($hits hits): made in ${html_s}s, ${html_kb} KB;" \
         "file $size bytes ($(awk "BEGIN{printf \"%.1f\", $size/$hits}") per hit);" \
         "$(/usr/bin/python3 bench/html_open.py "$out/r.html")"
done

# A rules run's page with every entry a hit (--max-path=1), against the same rules run's listing
# into a file, in rounds so that both see the same load, best of five; and, as a peer of the
# page's own bytes, dd copying the last page into a new file (writing into memory that the
# system has to find afresh, as a save into a new file does).
rules=(--max-path=1)
: >"$out/rtimes"
for _ in 1 2 3 4 5; do
    echo "list $(seconds sh -c "'$scan' -q ${rules[*]} '$tree' >'$out/rules.txt'")" >>"$out/rtimes"
    echo "html $(seconds "$scan" -q "${rules[@]}" --html="$out/rules.html" "$tree")" >>"$out/rtimes"
    rm -f "$out/copy.html"
    echo "dd $(seconds dd if="$out/rules.html" of="$out/copy.html" bs=1M)" >>"$out/rtimes"
done
pick() { awk -v k="$1" '$1 == k { print $2 }' "$out/rtimes" | best; }
list_s=$(pick list)
html_s=$(pick html)
dd_s=$(pick dd)
echo "  rules run ${rules[*]} ($(wc -l <"$out/rules.txt") lines): listing into a file ${list_s}s;" \
     "--html ${html_s}s, ratio $(ratio "$html_s" "$list_s"), page $(wc -c <"$out/rules.html") bytes," \
     "dd of it into a new file ${dd_s}s"
