#!/usr/bin/env bash
# The window's two saves on a results area of ROWS long lines (default: a million lines of
# about 437 characters, as the first million paths of the long tree), block by block as the
# save buttons do, against one copy of the whole results area in the same run.
#   bash bench/run-window-save.sh [ROWS] [CHARS_PER_ROW]
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000000}
chars=${2:-437}
export QT_QPA_PLATFORM=offscreen
cmake --build build -j6 --target bench_window_save >/dev/null
out=$(mktemp -d /tmp/kestovar-bench-save.XXXXXX)
trap 'rm -rf "$out"' EXIT
./build/bench/bench_window_save "$rows" "$chars" "$out" 2>/dev/null
