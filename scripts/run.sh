#!/usr/bin/env bash
# Sets up, builds and starts the window. Without a display it runs under a virtual one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
# The window looks for its icon in the working directory; build/app holds a copy.
cd build/app
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec ./kestovar "$@"
fi
echo "No display found: running under Xvfb."
exec xvfb-run -a -s "-screen 0 1280x1024x24" ./kestovar "$@"
