#!/usr/bin/env bash
# Builds the Windows program (scripts/build-windows.sh: a static Qt, zlib and libzip from
# Debian's sources, cached; kestovar.exe and its zip in dist/), then runs the Windows suites and
# the end-to-end test under Wine, in a Wine prefix of this run's own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build-windows.sh
prefix=$(mktemp -d /tmp/kestovar-wine-XXXXXX)
trap 'WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A plain locale gives Wine the Western ANSI code page (1252) that the tests expect.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
wineboot -i >/dev/null 2>&1 || true
cd build-win
ctest --output-on-failure "$@"
