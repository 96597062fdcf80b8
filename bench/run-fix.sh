#!/usr/bin/env bash
# Fixing, measured against a peer in the same run. Not a test: it prints figures and ratios.
#   bash bench/run-fix.sh [ENTRIES] [RENAMES] [ROUNDS]   (defaults 1000000, 100000 and 5)
# 1. --propose over every entry of the long-path tree as a hit (threshold 0, where a rename
#    serves many hits at once) and at the few-hits threshold, against the --plan run of the
#    same tree: ROUNDS rounds, the two run one after the other in each, the ratio per round
#    and their median, with the peak memory and the load average.
# 2. --apply and --undo of RENAMES file renames on this machine's file system (ext4 here),
#    journal included, against a plain Python loop of os.rename over the same renames (and
#    back), in the same rounds; the ratio per round and the medians. --apply's own time
#    includes the rescan that verifies it: that rescan is timed on its own too, and the ratio
#    is taken without it.
set -euo pipefail
cd "$(dirname "$0")/.."
entries=${1:-1000000}
renames=${2:-100000}
rounds=${3:-5}
[ -n "${KESTOVAR_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
scan=$PWD/build/cli/kestovar-scan
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

. bench/common.sh
timed() { { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null || true; } | tail -n1; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

bench_tree long "$entries"
echo "propose: $tree ($total entries)"
for threshold in 0 "$few"; do
    ratios=()
    for round in $(seq "$rounds"); do
        read -r plan_s plan_kb < <(timed "$scan" -q --plan "$threshold" "$tree")
        read -r prop_s prop_kb < <(timed "$scan" -q --propose="$out/list.csv" "$threshold" "$tree")
        ratios+=("$(ratio "$prop_s" "$plan_s")")
        echo "  threshold $threshold round $round: --plan ${plan_s}s ${plan_kb} KB;" \
             "--propose ${prop_s}s ${prop_kb} KB, ratio ${ratios[-1]} (load $(load))"
    done
    rows=$(grep -c '^rename,' "$out/list.csv" || true)
    echo "  threshold $threshold: $rows renames; median ratio" \
         "$(printf '%s\n' "${ratios[@]}" | median)"
done

# RENAMES files with long names in folders of 1,000, each name cut by the proposal.
share=$out/share
/usr/bin/python3 - "$share" "$renames" <<'PY'
import os, sys
top, n = sys.argv[1].encode(), int(sys.argv[2])
for i in range(n):
    d = os.path.join(top, b"folder %04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d)
    open(os.path.join(d, b"a document with a rather long name number %07d.txt" % i), "wb").close()
PY
limit=$(( ${#share} + 1 + 11 + 1 + 30 ))
"$scan" -q --propose="$out/r.csv" "$limit" "$share" >/dev/null || true
rows=$(grep -c '^rename,' "$out/r.csv" || true)
echo "apply and undo: $rows renames in $share ($(df -T "$out" | awk 'NR==2{print $2}'))"
# The rename pairs for the peer, from the list itself.
/usr/bin/python3 - "$out/r.csv" "$out/pairs" <<'PY'
import csv, io, os, sys
rows = csv.DictReader(io.StringIO(open(sys.argv[1], encoding="utf-8-sig").read(), newline=""))
with open(sys.argv[2], "w") as f:
    for r in rows:
        if r["what"] == "rename":
            p = r["path"]
            f.write(p + "\0" + os.path.join(os.path.dirname(p), r["new name"]) + "\0")
PY
cat > "$out/loop.py" <<'PY'
import os, sys
parts = open(sys.argv[1]).read().split("\0")[:-1]
pairs = list(zip(parts[0::2], parts[1::2]))
if sys.argv[2] == "back":
    pairs = [(b, a) for a, b in reversed(pairs)]
for a, b in pairs:
    os.rename(a, b)
PY
rescan_s=$(timed "$scan" -q "$limit" "$share" | cut -d' ' -f1)
apply_ratios=()
undo_ratios=()
for round in $(seq "$rounds"); do
    py_s=$(timed /usr/bin/python3 "$out/loop.py" "$out/pairs" forth | cut -d' ' -f1)
    py_back_s=$(timed /usr/bin/python3 "$out/loop.py" "$out/pairs" back | cut -d' ' -f1)
    rm -f "$out/r.csv.journal"
    apply_s=$(timed "$scan" -q --apply="$out/r.csv" | cut -d' ' -f1)
    undo_s=$(timed "$scan" -q --undo="$out/r.csv.journal" | cut -d' ' -f1)
    apply_only=$(awk "BEGIN{printf \"%.2f\", $apply_s - $rescan_s}")
    apply_ratios+=("$(ratio "$apply_only" "$py_s")")
    undo_ratios+=("$(ratio "$undo_s" "$py_back_s")")
    echo "  round $round: python os.rename ${py_s}s, back ${py_back_s}s;" \
         "--apply ${apply_s}s (${apply_only}s without its ${rescan_s}s rescan)," \
         "ratio ${apply_ratios[-1]}; --undo ${undo_s}s, ratio ${undo_ratios[-1]} (load $(load))"
done
echo "  median ratios: --apply $(printf '%s\n' "${apply_ratios[@]}" | median)," \
     "--undo $(printf '%s\n' "${undo_ratios[@]}" | median)"
syncs=$(strace -f -c -e trace=fdatasync "$scan" -q --apply="$out/r.csv" --dry-run 2>&1 >/dev/null |
    awk '$NF=="fdatasync"{print $4}')
echo "  (a dry run syncs ${syncs:-0} times; an apply syncs once per batch of 8192 renames)"
