#!/usr/bin/env bash
# The kill test of apply and undo at full length: KILL -9 at TRIALS random moments (half of
# them in applies, a quarter in undos) and at chosen renames and syncs by strace's fault
# injection; after each, apply or undo run again must give exactly the applied or the original
# tree. CI runs the same test with 16 trials.
#   bash bench/run-fix-kills.sh [TRIALS]   (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
[ -n "${KESTOVAR_BENCH_NO_BUILD:-}" ] || bash scripts/build.sh >/dev/null
/usr/bin/python3 tests/cli/fix_cli_test.py build/cli/kestovar-scan "${1:-120}" Kills
