#!/usr/bin/env bash
# A rules run against a plain threshold run of kestovar-scan in the same run, on the same
# trees. Not a test: it prints figures and ratios.
#   bash bench/run-rules.sh [ENTRIES] [PROFILE...]   (default 1000000, profiles long and short)
# Each profile: the plain run with few hits and with every entry a hit (threshold 0), the
# same few hits as one path limit (--max-path), then
# --target=windows --target=sharepoint (with the tree mapped to a SharePoint library), listing
# to a file; five rounds of the five runs, best of five each.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_args "long short" "$@"
bench_build
scan=${KESTOVAR_SCAN:-./build/cli/kestovar-scan} # another build to compare: KESTOVAR_SCAN=...
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for profile in "${profiles[@]}"; do
    bench_tree "$profile" "$entries"
    echo "profile $profile: $tree ($total entries, median path $median), few-hits threshold $few"
    # Round after round, each run once, so that all four see the same load; best of five.
    lib='https://contoso.sharepoint.com/sites/hr/Shared%20Documents'
    : >"$out/times"
    for _ in 1 2 3 4 5; do
        echo "few $(seconds sh -c "'$scan' -q $few '$tree' >'$out/few.txt'")" >>"$out/times"
        echo "all $(seconds sh -c "'$scan' -q 0 '$tree' >'$out/all.txt'")" >>"$out/times"
        echo "limit $(seconds sh -c "'$scan' -q --max-path=$few '$tree' >'$out/limit.txt'")" >>"$out/times"
        echo "rules $(seconds sh -c "'$scan' -q --target=windows --target=sharepoint '$tree' >'$out/rules.txt'")" >>"$out/times"
        echo "map $(seconds sh -c "'$scan' -q --target=windows --target=sharepoint --map '$tree=$lib' '$tree' >'$out/map.txt'")" >>"$out/times"
    done
    pick() { awk -v k="$1" '$1 == k { print $2 }' "$out/times" | best; }
    few_s=$(pick few)
    all_s=$(pick all)
    limit_s=$(pick limit)
    rules_s=$(pick rules)
    map_s=$(pick map)
    echo "  plain, few hits: ${few_s}s ($(wc -l <"$out/few.txt") lines); every entry: ${all_s}s ($(wc -l <"$out/all.txt") lines)"
    echo "  --max-path=$few: ${limit_s}s ($(wc -l <"$out/limit.txt") hits), ratio to few hits $(ratio "$limit_s" "$few_s")"
    echo "  windows+sharepoint: ${rules_s}s ($(wc -l <"$out/rules.txt") hits), ratio to every entry $(ratio "$rules_s" "$all_s"), to few hits $(ratio "$rules_s" "$few_s")"
    echo "  windows+sharepoint mapped to a library: ${map_s}s ($(wc -l <"$out/map.txt") hits), ratio to every entry $(ratio "$map_s" "$all_s"), to few hits $(ratio "$map_s" "$few_s")"
done
