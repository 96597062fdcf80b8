#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" "$@")
# The Debian package: checked, installed, run and removed.
bash scripts/test-package.sh
# The Windows platform layer, cross-built and run under Wine.
bash scripts/test-windows.sh
