#!/usr/bin/python3
"""Starts the real window (the program, not a test harness) on Xvfb displays whose DPI is near
96, as X servers report it (96, 100 on Xvfb by default, 120), and checks that it keeps its
size of 1000x800 pixels there: high-DPI scaling leaves a screen at scale 1 as it was.

    window_scale_test.py KESTOVAR
"""

import os
import subprocess
import sys
import tempfile
import time

DPIS = [96, 100, 120]


def start_display(dpi):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x1300x24", "-dpi", str(dpi),
         "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
    return xvfb, ":" + number.decode().strip()


def window_size(env):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestovar$"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for window in r.stdout.split():
            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                 stdout=subprocess.PIPE, text=True).stdout
            values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
            size = int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))
            if size[0] > 100:
                return size
        time.sleep(0.3)
    return None


def main():
    program = sys.argv[1]
    failures = []
    for dpi in DPIS:
        xvfb, display = start_display(dpi)
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=tempfile.mkdtemp())
        env.pop("QT_QPA_PLATFORM", None)
        env.pop("QT_SCALE_FACTOR", None)
        app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        try:
            size = window_size(env)
            print("%d dpi: window %s" % (dpi, size))
            if size != (1000, 800):
                failures.append("%d dpi: window %s, expected (1000, 800)" % (dpi, size))
        finally:
            app.kill()
            app.wait()
            xvfb.terminate()
            xvfb.wait()
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
