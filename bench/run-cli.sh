#!/usr/bin/env bash
# kestovar-scan against GNU find in the same run. Not a test: it prints figures and ratios.
#   bash bench/run-cli.sh [ENTRIES] [PROFILE...]   (default 1000000, profiles short and long)
# Few hits, listing to /dev/null, against find | awk finding the same hits; every entry a hit,
# listing to a file, against find printing every path to a file. Best of three each.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_args "short long" "$@"
bench_build
scan=./build/cli/kestovar-scan
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for profile in "${profiles[@]}"; do
    bench_tree "$profile" "$entries"
    echo "profile $profile: $tree ($total entries), few-hits threshold $few"

    awk_s=$(for _ in 1 2 3; do seconds sh -c "find '$tree' -mindepth 1 | awk 'length(\$0) > $few' >/dev/null"; done | best)
    cli_s=$(for _ in 1 2 3; do seconds sh -c "'$scan' -q $few '$tree' >/dev/null"; done | best)
    echo "  few hits to /dev/null: find|awk ${awk_s}s; kestovar-scan ${cli_s}s; ratio $(ratio "$cli_s" "$awk_s")"

    find_s=$(for _ in 1 2 3; do seconds sh -c "find '$tree' -mindepth 1 >'$out/find.txt'"; done | best)
    all_s=$(for _ in 1 2 3; do seconds sh -c "'$scan' -q 0 '$tree' >'$out/scan.txt'"; done | best)
    null_s=$(for _ in 1 2 3; do seconds sh -c "'$scan' -q -0 0 '$tree' >'$out/scan0.txt'"; done | best)
    echo "  every entry a hit to a file: find ${find_s}s ($(wc -c <"$out/find.txt") bytes);" \
         "kestovar-scan ${all_s}s ($(wc -c <"$out/scan.txt") bytes), ratio $(ratio "$all_s" "$find_s");" \
         "--null ${null_s}s, ratio $(ratio "$null_s" "$find_s")"
done
