#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
(cd build && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j"$(nproc)" "$@")
# The Debian package: checked, installed, run and removed.
bash scripts/test-package.sh
# The Windows program, cross-built with a static Qt (cached), its suites and an end-to-end run
# under Wine.
bash scripts/test-windows.sh
