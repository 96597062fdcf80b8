#!/usr/bin/env bash
# Cross-builds the Windows platform layer with MinGW-w64 and runs its tests under Wine, in a
# Wine prefix of this run's own.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DKESTOVAR_WITH_QT=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-win -j"$(nproc)"
prefix=$(mktemp -d /tmp/kestovar-wine-XXXXXX)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A plain locale gives Wine the Western ANSI code page (1252) that the tests expect.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
wineboot -i >/dev/null 2>&1 || true
cd build-win
ctest --output-on-failure "$@"
