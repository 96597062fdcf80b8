#!/usr/bin/env bash
# The lists and reports of a run, and a run against a baseline of every entry, against the
# plain listing into a file, for two builds side by side: peak resident memory and wall time of
# each run, and its ratio to the plain listing of the same build in the same round (median of
# ROUNDS, the builds alternating, with the spread of the rounds), also with the run's own listing
# sent to /dev/null. Not a test. CASES (a regular expression) picks some of the runs.
#   bash bench/run-outputs.sh OLD_SCAN [ENTRIES] [PROFILE]   (default 1000000, long)
# The new build is ./build/cli/kestovar-scan; OLD_SCAN is, say, a build of the main branch.
# OUT (default a fresh folder in /tmp) is where the outputs go: put it on the disk to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
old=$(realpath "$1")
shift
bench_args "long" "$@"
bench_build
new=$(realpath ./build/cli/kestovar-scan)
rounds=${ROUNDS:-3}
if [ -n "${OUT:-}" ]; then
    out=$OUT
    trap 'rm -f "$out"/l.* "$out"/base.* "$out"/plain.txt "$out"/r.old "$out"/r.new' EXIT
else
    out=$(mktemp -d)
    trap 'rm -rf "$out"' EXIT
fi
bench_tree "${profiles[0]}" "$entries"
echo "tree $tree ($total entries, median path $median), few-hits threshold $few, outputs in $out"


median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
spread() { sort -n | awk 'NR==1{lo=$1} {hi=$1} END{printf "%s-%s", lo, hi}'; }
# One run: "wall_seconds peak_kb"; the listing goes to $out/plain.txt, or with QUIET_OUT to
# /dev/null.
measured() {
    local to=$out/plain.txt
    [ -z "${QUIET_OUT:-}" ] || to=/dev/null
    { /usr/bin/time -f "%e %M" "$@" 2>&1 >"$to" || true; } | tail -n1
}

cases=(
    "--csv=$out/l.csv 0"
    "--json=$out/l.json 0"
    "--txt=$out/l.txt 0"
    "--docx=$out/l.docx 0"
    "--csv=$out/l.csv --json=$out/l.json 0"
    "--csv=$out/l.csv --json=$out/l.json --txt=$out/l.txt --docx=$out/l.docx 0"
    "--csv=$out/l.csv --json=$out/l.json --txt=$out/l.txt --max-path=$few --target=windows"
    "--csv=$out/l.csv --json=$out/l.json --txt=$out/l.txt --docx=$out/l.docx --max-path=1"
    "--baseline=$out/base.csv 0"
    "--baseline=$out/base.jsonl 0"
)
# An earlier run's lists of every entry, for --baseline at a million rows, where such a run is
# picked.
for args in "${cases[@]}"; do
    if [[ "$args" == --baseline* && "$args" =~ ${CASES:-.} ]]; then
        "$new" -q --csv="$out/base.csv" --json="$out/base.jsonl" 0 "$tree" >/dev/null || true
        break
    fi
done
# Each round times, for each build, the plain listing into a file (the peer), the run with its
# listing into that file too ("file"), and the same run with its listing to /dev/null ("null");
# both ratios are to the peer of that round.
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-58s | %-40s | %-40s\n' "run" "old: file ratio (spread), null ratio, peak" \
    "new: file ratio (spread), null ratio, peak"
for args in "${cases[@]}"; do
    [[ "$args" =~ ${CASES:-.} ]] || continue
    : >"$out/r.old" && : >"$out/r.new"
    for _ in $(seq "$rounds"); do
        for b in old new; do
            bin=$old
            [ "$b" = new ] && bin=$new
            read -r pw _ < <(measured "$bin" -q 0 "$tree")
            # shellcheck disable=SC2086
            read -r w m < <(measured "$bin" -q $args "$tree")
            # shellcheck disable=SC2086
            read -r nw _ < <(QUIET_OUT=1 measured "$bin" -q $args "$tree")
            echo "$(ratio "$w" "$pw") $w $m $(ratio "$nw" "$pw")" >>"$out/r.$b"
        done
    done
    line=()
    for b in old new; do
        r=$(awk '{print $1}' "$out/r.$b" | median)
        s=$(awk '{print $1}' "$out/r.$b" | spread)
        m=$(awk '{print $3}' "$out/r.$b" | median)
        n=$(awk '{print $4}' "$out/r.$b" | median)
        line+=("$(printf '%5sx (%s) %5sx %5s MB' "$r" "$s" "$n" "$((m / 1024))")")
    done
    printf '%-58s | %-40s | %-40s\n' "${args//$out\//}" "${line[0]}" "${line[1]}"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
