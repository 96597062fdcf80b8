#!/usr/bin/python3
"""Starts the real window (the program, not a test harness) on Xvfb displays whose DPI is near
96, as X servers report it (96, 100 on Xvfb by default, 120), and checks that it keeps its
size of 1000x800 pixels there: high-DPI scaling leaves a screen at scale 1 as it was. Then on
common screens where 1000x800 at (100, 100) does not fit (1920x1080 at 150%, 1366x768 at
100%): the whole window is on the screen, as wide as it can be there, down to its bottom row.

    window_scale_test.py KESTOVAR
"""

import os
import subprocess
import sys
import tempfile
import time

DPIS = [96, 100, 120]


def start_display(dpi, size="1400x1300"):
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-dpi", str(dpi),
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


def window_geometry(env):
    """The window's (x, y, width, height) once it is shown."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestovar$"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for window in r.stdout.split():
            out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                                 stdout=subprocess.PIPE, text=True).stdout
            values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
            geometry = tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))
            if geometry[2] > 100:
                return geometry
        time.sleep(0.3)
    return None


def run_window(program, dpi, size="1400x1300", scale=None):
    xvfb, display = start_display(dpi, size)
    env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=tempfile.mkdtemp())
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("QT_SCALE_FACTOR", None)
    if scale:
        env["QT_SCALE_FACTOR"] = scale
    app = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        return window_geometry(env)
    finally:
        app.kill()
        app.wait()
        xvfb.terminate()
        xvfb.wait()


# Screens that 1000x800 at (100, 100) does not fit, and the scale of each.
SMALL_SCREENS = [("1920x1080", "1.5"), ("1366x768", "1")]


def main():
    program = sys.argv[1]
    failures = []
    for dpi in DPIS:
        geometry = run_window(program, dpi)
        print("%d dpi: window %s" % (dpi, geometry))
        if geometry is None or geometry[2:] != (1000, 800):
            failures.append("%d dpi: window %s, expected 1000x800" % (dpi, geometry))
    for size, scale in SMALL_SCREENS:
        geometry = run_window(program, 96, size, scale)
        print("%s at scale %s: window %s" % (size, scale, geometry))
        width, height = (int(n) for n in size.split("x"))
        if geometry is None:
            failures.append("%s at scale %s: no window" % (size, scale))
            continue
        x, y, w, h = geometry
        if x < 0 or y < 0 or x + w > width or y + h > height:
            failures.append("%s at scale %s: window %s is not all on the screen" %
                            (size, scale, geometry))
        # As wide as 1000 logical pixels where that fits, else all but the edges of the screen.
        want_w = min(1000 * float(scale), width - 2 * 10 * float(scale))
        if w < want_w:
            failures.append("%s at scale %s: window %s narrower than %d" %
                            (size, scale, geometry, want_w))
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
