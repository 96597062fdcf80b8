#!/usr/bin/env bash
# Two builds of kestovar-scan side by side on the same tree, run for run: the plain run with
# every entry a hit and with few, one path limit at the few-hits threshold, two targets, the
# lists and reports of both kinds of run, and a baseline of every entry. Not a test: it prints
# CPU and wall times (median of ROUNDS, the builds alternating) and the new build's ratio to
# the old one.
#   bash bench/run-builds.sh OLD_SCAN [ENTRIES] [PROFILE]   (default 1000000, long)
# The new build is ./build/cli/kestovar-scan; OLD_SCAN is, say, a build of the main branch.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
old=$(realpath "$1")
shift
bench_args "long" "$@"
bench_build
new=$(realpath ./build/cli/kestovar-scan)
rounds=${ROUNDS:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bench_tree "${profiles[0]}" "$entries"
echo "tree $tree ($total entries, median path $median), few-hits threshold $few"

# An earlier run's list of every entry, for --baseline at a million rows.
"$old" -q --json="$out/base.jsonl" 0 "$tree" >/dev/null || true

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
# One run: "cpu wall" in seconds.
timed() { { /usr/bin/time -f "%U %S %e" "$@" 2>&1 >/dev/null || true; } | tail -n1 | awk '{print $1+$2, $3}'; }

cases=(
    "0"
    "$few"
    "--max-path=$few"
    "--target=windows --target=sharepoint"
    "--csv=$out/l.csv --json=$out/l.json --txt=$out/l.txt --docx=$out/l.docx 0"
    "--csv=$out/l.csv --json=$out/l.json --txt=$out/l.txt --docx=$out/l.docx --max-path=$few"
    "--baseline=$out/base.jsonl 0"
    "--baseline=$out/base.jsonl $few"
)
for args in "${cases[@]}"; do
    : >"$out/old" && : >"$out/new"
    for _ in $(seq "$rounds"); do
        # shellcheck disable=SC2086
        timed "$old" -q $args "$tree" >>"$out/old"
        # shellcheck disable=SC2086
        timed "$new" -q $args "$tree" >>"$out/new"
    done
    oc=$(awk '{print $1}' "$out/old" | median) ow=$(awk '{print $2}' "$out/old" | median)
    nc=$(awk '{print $1}' "$out/new" | median) nw=$(awk '{print $2}' "$out/new" | median)
    echo "${args//$out\//}: old cpu ${oc}s wall ${ow}s, new cpu ${nc}s wall ${nw}s," \
         "new/old cpu $(ratio "$nc" "$oc") wall $(ratio "$nw" "$ow")"
done
