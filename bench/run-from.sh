#!/usr/bin/env bash
# Reports from saved scans against scanning: ten saved scans (--json) of 100,000 hits each,
# merged with --from into an HTML page and a CSV, against one live scan of the 1M-entry long
# tree, as the peer, in the same round: the live scan writing the same two outputs for its 1M
# hits, and the live scan alone (its few-hits threshold, the listing to /dev/null); and the
# reading of the saved scans alone, their listing to /dev/null, against the latter. Wall time
# and peak resident memory, median of ROUNDS (3). Not a test.
#   bash bench/run-from.sh [ENTRIES] [PROFILE]   (default 1000000, long)
# FILES (10) saved scans are cut from one live --json run of the tree, each a run of ENTRIES /
# FILES hits in walk order under the tree's folder, with a header of its own and its own label.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
bench_args "long" "$@"
bench_build
scan=$(realpath ./build/cli/kestovar-scan)
rounds=${ROUNDS:-3}
files=${FILES:-10}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
bench_tree "${profiles[0]}" "$entries"
echo "tree $tree ($total entries, median path $median), $files saved scans, outputs in $out"

# The saved scans: every entry a hit, cut into FILES runs.
"$scan" -q --json="$out/all.json" 0 "$tree" >/dev/null || true
/usr/bin/python3 - "$out" "$tree" "$files" <<'PY'
import json, os, sys
out, tree, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(os.path.join(out, "all.json"), "rb") as f:
    lines = [l for l in f if not l.startswith(b'{"record":"header"')]
os.remove(os.path.join(out, "all.json"))
per = len(lines) // files
for k in range(files):
    part = lines[k * per:(k + 1) * per]
    head = {"record": "header", "schema": "kestovar-scan/1", "tool": "kestovar-scan",
            "version": "bench", "label": "server-%02d" % k, "host": "host-%02d" % k,
            "operands": [tree], "threshold": 0, "rules": [], "maps": [],
            "started": "2026-12-21T13:00:00Z", "ended": "2026-12-21T13:00:05Z",
            "counts": {"checked": len(part), "hits": len(part), "unreadable": 0, "left_out": 0},
            "left_out": [], "unreadable": []}
    with open(os.path.join(out, "s%02d.json" % k), "wb") as f:
        f.write(json.dumps(head, separators=(",", ":")).encode() + b"\n")
        f.writelines(part)
PY
from_args=()
for f in "$out"/s*.json; do from_args+=("--from=$f"); done
hits=$(( $(cat "$out"/s*.json | wc -l) - files ))
echo "saved: $hits hits in $(du -sh "$out" | cut -f1)"

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
measured() { { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null || true; } | tail -n1; }
: >"$out/r.from" && : >"$out/r.live" && : >"$out/r.scan" && : >"$out/r.read"
for _ in $(seq "$rounds"); do
    measured "$scan" -q "${from_args[@]}" --html="$out/m.html" --csv="$out/m.csv" >>"$out/r.from"
    measured "$scan" -q --html="$out/l.html" --csv="$out/l.csv" 0 "$tree" >>"$out/r.live"
    measured "$scan" -q "$few" "$tree" >>"$out/r.scan"
    measured "$scan" -q "${from_args[@]}" >>"$out/r.read"
done
wall() { awk '{print $1}' "$out/r.$1" | median; }
peak() { echo $(($(awk '{print $2}' "$out/r.$1" | median) / 1024)); }
printf '%-58s %9s %9s %s\n' "run" "wall s" "peak MB" "--from's wall against it"
printf '%-58s %9s %9s %sx\n' "live scan, every entry a hit, into HTML + CSV (peer)" \
    "$(wall live)" "$(peak live)" "$(ratio "$(wall from)" "$(wall live)")"
printf '%-58s %9s %9s %sx\n' "live scan alone, threshold $few (peer)" "$(wall scan)" \
    "$(peak scan)" "$(ratio "$(wall from)" "$(wall scan)")"
printf '%-58s %9s %9s\n' "--from x$files ($hits hits) into HTML + CSV" "$(wall from)" \
    "$(peak from)"
# The reading alone: the listing of every hit to /dev/null, against the scan alone.
printf '%-58s %9s %9s %sx of the scan alone\n' "--from x$files, the listing only" "$(wall read)" \
    "$(peak read)" "$(ratio "$(wall read)" "$(wall scan)")"
