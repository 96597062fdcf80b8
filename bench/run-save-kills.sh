#!/usr/bin/env bash
# Reports written over in place (a second hard link), killed and put right by the next program.
#   bash bench/run-save-kills.sh [ROUNDS] [MIB]
# 1. The random-kill loop of tests/save_recovery_test.py at full length (ROUNDS, default 3000;
#    CI runs 40): after each kill and the next program, the report must be whole.
# 2. The time a killed save can leave the report mixed: from its first changed byte to the end
#    of its sync, for an in-place save of a MIB MiB report (default 64), against dd writing the
#    same bytes over the same file in the same run (conv=notrunc,fdatasync), from strace's clock.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3000}
mib=${2:-64}
cmake --build build -j6 --target sink_fault_helper kestovar-scan kestovar >/dev/null
out=$(mktemp -d /tmp/kestovar-bench-kills.XXXXXX)
trap 'rm -rf "$out"' EXIT

KESTOVAR_KILL_ROUNDS=$rounds /usr/bin/python3 tests/save_recovery_test.py \
    build/tests/sink_fault_helper build/cli/kestovar-scan build/app/kestovar \
    KilledInPlaceSaves.test_random_kills 2>&1 | grep -E "random kills|OK|FAIL|Error"

size=$((mib * 1024 * 1024))
export XDG_STATE_HOME=$out/state
# Seconds from the first write into r to the end of the first data sync of r, from strace -ttt -T.
changed_to_synced() {
    /usr/bin/python3 - "$1" <<'PY'
import re, sys
first = end = None
fds = set()
for line in open(sys.argv[1]):
    m = re.match(r"\d+ +(\d+\.\d+) (\w+)\((\d+)?(.*?)\) += (-?\d+).*<([\d.]+)>", line)
    if not m:
        continue
    t, call, fd, rest, rc, took = m.groups()
    if call == "openat" and re.search(r'/r", O_WRONLY', rest):
        fds.add(rc)
    if call in ("dup2", "dup3") and fd in fds:  # dd's of= becomes its standard output
        fds.add(rc)
    if call in ("write", "pwrite64") and fd in fds and first is None:
        first = float(t)
    if call in ("fdatasync", "fsync") and fd in fds and first is not None:
        end = float(t) + float(took)
        break
print("%.4f" % (end - first))
PY
}
for i in 1 2 3; do
    rm -rf "$out/k" && mkdir "$out/k"
    build/tests/sink_fault_helper "$out/k/r" $((size + 4096)) 1
    ln "$out/k/r" "$out/k/other"
    strace -f -ttt -T -qq -o "$out/k.log" -e trace=openat,dup2,dup3,write,pwrite64,fdatasync,fsync \
        build/tests/sink_fault_helper "$out/k/r" "$size" 2
    k=$(changed_to_synced "$out/k.log")
    build/tests/sink_fault_helper "$out/new" "$size" 2
    rm -rf "$out/d" && mkdir "$out/d"
    build/tests/sink_fault_helper "$out/d/r" $((size + 4096)) 1
    strace -f -ttt -T -qq -o "$out/d.log" -e trace=openat,dup2,dup3,write,pwrite64,fdatasync,fsync \
        dd if="$out/new" of="$out/d/r" bs=1M conv=notrunc,fdatasync status=none
    d=$(changed_to_synced "$out/d.log")
    echo "in place, ${mib} MiB: first changed byte to synced: kestovar ${k} s, dd ${d} s"
done
