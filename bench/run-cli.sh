#!/usr/bin/env bash
# kestovar-scan against GNU find in the same run. Not a test: it prints figures and ratios.
#   bash bench/run-cli.sh [ENTRIES] [PROFILE...]   (default 1000000, profiles short and long)
# Few hits, listing to /dev/null, against find | awk finding the same hits; every entry a hit,
# listing to a file, against find printing every path to a file. Best of three each.
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
shift || true
profiles=("$@")
[ ${#profiles[@]} -gt 0 ] || profiles=(short long)
[ -n "${KESTOVAR_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
scan=./build/cli/kestovar-scan
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

best() { sort -n | head -n1; }
seconds() { { /usr/bin/time -f %e "$@" 2>&1 >/dev/null || true; } | tail -n1; }
ratio() { awk "BEGIN{printf \"%.2f\", $1/$2}"; }

for profile in "${profiles[@]}"; do
    if [ "$profile" = short ]; then
        tree=${KESTOVAR_BENCH_TREE:-/tmp/kestovar-bench-tree-$entries}
    else
        tree=${KESTOVAR_BENCH_LONG_TREE:-/tmp/kestovar-bench-$profile-$entries}
    fi
    if [ ! -d "$tree" ]; then
        echo "making $tree ..."
        /usr/bin/python3 bench/make_tree.py --profile "$profile" "$tree" "$entries" >/dev/null
    fi
    # The same "few hits" threshold as bench/run.sh: the longest 0.2% of the paths (a few
    # percent on the short tree, whose lengths bunch).
    read -r total few < <(find "$tree" -mindepth 1 | awk '{ print length($0) }' | sort -n |
        awk '{ len[NR] = $1 } END { print NR, len[int(NR * 0.998)] }')
    [ "$profile" != short ] || few=$(( ${#tree} + 60 ))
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
