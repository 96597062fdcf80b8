#!/usr/bin/python3
"""Opens the alert box of the real program at 100%, 125%, 150%, 175% and 200% display scale and
checks what the screen shows of it: the box's own pixels (the text, the warning icon, the OK
button), not one colour, over the main window and centred on it. On Linux the program runs
under xcb with QT_SCALE_FACTOR; under Wine it is the Windows program, with the scale as the
DPI in the registry (96, 120, 144, 168, 192). A PNG of each screen is left in SCREENSHOT_DIR.

    window_alert_test.py linux KESTOVAR SCREENSHOT_DIR
    window_alert_test.py wine KESTOVAR_EXE ICON_FILE SCREENSHOT_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

# The Wine and X display helpers live beside the Windows tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "windows"))

import wine_session
from wine_session import Failure, check
from windows_high_dpi import Screen, program_at_dpi

SCALES = [1.0, 1.25, 1.5, 1.75, 2.0]
SCREEN_SIZE = "2400x2400"
ALERT = "Please enter a valid path length threshold."


def is_scan_button(colour):
    """#330066, flat under Wine, a gradient around it in Qt's Fusion style on Linux."""
    r, g, b = colour
    return 30 <= r <= 130 and g <= 80 and b >= 90 and b > r


def scan_button_centre(shot, area):
    x0, y0, x1, y1 = area
    xs, ys = [], []
    for y in range(y0, min(y1, shot.height), 2):
        for x in range(x0, min(x1, shot.width), 4):
            if is_scan_button(shot.at(x, y)):
                xs.append(x)
                ys.append(y)
    check(len(xs) > 100, "no scan button on the screen")
    # The widest run of rows: the scan button, not a stray pixel of the banner's text.
    return (min(xs) + max(xs)) // 2, sorted(ys)[len(ys) // 2]


def check_alert(env, main, scale, shots, tag):
    """Clicks the scan button with no threshold typed and looks at the alert that it opens."""
    x, y, w, h = wine_session.window_geometry(env, main)
    shot = Screen(env)
    cx, cy = scan_button_centre(shot, (x, y, x + w, y + h))
    subprocess.run(["xdotool", "mousemove", str(cx), str(cy), "click", "1"], env=env,
                   check=True)
    box = wine_session.find_window(env, "Error", timeout=90)
    time.sleep(2)  # its first paint
    bx, by, bw, bh = wine_session.window_geometry(env, box)
    shot = Screen(env)
    name = "alert-%s-%d-percent.png" % (tag, round(scale * 100))
    shot.save_png(os.path.join(shots, name), (0, 0, shot.width, shot.height))
    pixels = [shot.at(i, j) for j in range(by, min(by + bh, shot.height))
              for i in range(bx, min(bx + bw, shot.width))]
    colours = Counter(pixels)
    most, most_count = colours.most_common(1)[0]
    dark = sum(1 for p in pixels if sum(p) < 200)  # the message's text, the icon's outline
    yellow = sum(1 for p in pixels if p[0] > 200 and p[1] > 170 and p[2] < 90)  # the icon
    print("%s %d%%: box %dx%d at %d,%d, %d colours, %.0f%% %s, %d dark, %d yellow (%s)" % (
        tag, round(scale * 100), bw, bh, bx, by, len(colours), 100.0 * most_count / len(pixels),
        most, dark, yellow, name))
    check(len(colours) >= 8 and most_count < 0.95 * len(pixels),
          "%d%%: the alert shows %d colours, %s in %d of %d pixels" % (
              round(scale * 100), len(colours), most, most_count, len(pixels)))
    # The message is some 40 characters: at least a few hundred pixels of text at any scale.
    check(dark >= 150 * scale * scale, "%d%%: no text in the alert (%d dark pixels)" % (
        round(scale * 100), dark))
    check(yellow >= 20 * scale * scale, "%d%%: no warning icon in the alert" % round(scale * 100))
    # Over the window, centred on it, give or take a frame: with no window manager Qt places a
    # box as if it had a title bar of its own (40 pixels) that the display never draws.
    check(abs((bx + bw / 2) - (x + w / 2)) <= w / 10 and abs((by + bh / 2) - (y + h / 2)) <= h / 10,
          "%d%%: the alert (%d,%d %dx%d) is not centred on the window (%d,%d %dx%d)" % (
              round(scale * 100), bx, by, bw, bh, x, y, w, h))


def run_linux(program, shots):
    for scale in SCALES:
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_SCALE_FACTOR=str(scale),
                   XDG_RUNTIME_DIR=tempfile.mkdtemp())
        xvfb = wine_session.start_display(env, SCREEN_SIZE)
        log = tempfile.TemporaryFile()
        app = subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)
        try:
            # A loaded machine running the whole suite may take a while to show the window;
            # a program that ended instead says why.
            try:
                main = wine_session.find_window(env, "Kestovar", timeout=120)
            except wine_session.Failure:
                log.seek(0)
                check(False, "no window at %d%%; the program %s: %r" % (
                    round(scale * 100),
                    "is still running" if app.poll() is None else "ended with %d" % app.returncode,
                    log.read()[-2000:]))
            time.sleep(1.5)
            check_alert(env, main, scale, shots, "linux")
        finally:
            app.kill()
            app.wait()
            xvfb.terminate()
            xvfb.wait()
            shutil.rmtree(env["XDG_RUNTIME_DIR"], ignore_errors=True)


def run_wine(exe, icon, shots):
    work = tempfile.mkdtemp(prefix="kestovar-alert-", dir="/tmp")
    env = wine_session.wine_env(work)
    app_dir = wine_session.stage_app(exe, icon, work)
    try:
        for scale in SCALES:
            with program_at_dpi(env, app_dir, os.path.basename(exe), round(96 * scale),
                                SCREEN_SIZE) as main:
                check_alert(env, main, scale, shots, "wine")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    try:
        if sys.argv[1] == "linux":
            shots = sys.argv[3]
            os.makedirs(shots, exist_ok=True)
            run_linux(sys.argv[2], shots)
        else:
            shots = sys.argv[4]
            os.makedirs(shots, exist_ok=True)
            run_wine(sys.argv[2], sys.argv[3], shots)
        print("screenshots in %s" % shots)
        return 0
    except (Failure, subprocess.CalledProcessError, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
