#!/usr/bin/python3
"""Starts kestovar.exe under Wine at 100%, 125%, 150%, 175% and 200% display scale (LogPixels 96
to 192 in the registry of a Wine prefix of its own), each time on a fresh Xvfb display, and
checks that the whole window, and each of its coloured buttons, is as many times as large as at
100%: Qt's pixel is a logical pixel, so nothing is left at its 100% size beside text that grew.
Each coloured button is one piece: no column or row of the window's background shows between
its edge and its fill (a button at an odd logical position lies half a device pixel off).

    windows_high_dpi.py KESTOVAR_EXE ICON_FILE SCREENSHOT_DIR

A PNG of the screen at each scale is left in SCREENSHOT_DIR, to be looked at.
"""

import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import wine_session
from wine_session import Failure, check

SCALES = {96: 1.0, 120: 1.25, 144: 1.5, 168: 1.75, 192: 2.0}
BUTTON_COLOURS = {
    "add_folder_button": (0xFF, 0x66, 0x00),
    "scan_button": (0x33, 0x00, 0x66),
    "stop_scan_button": (0x99, 0x00, 0x33),
    "save_word_button": (0x4C, 0xAF, 0x50),
    "save_text_button": (0x21, 0x96, 0xF3),
}


class Screen(wine_session.Screen):
    def boxes_of(self, colours, area):
        """The bounding box (x0, y0, x1, y1) of each named colour's pixels inside an area."""
        x0, y0, x1, y1 = area
        x1, y1 = min(x1, self.width), min(y1, self.height)
        wanted = {bytes((c[2], c[1], c[0])): name for name, c in colours.items()}
        boxes = {}
        for y in range(y0, y1):
            row = self.pixels[y * self.stride:(y + 1) * self.stride]
            for x in range(x0, x1):
                name = wanted.get(row[x * self.step:x * self.step + 3])
                if name is None:
                    continue
                b = boxes.get(name)
                if b is None:
                    boxes[name] = [x, y, x + 1, y + 1]
                else:
                    b[0], b[1] = min(b[0], x), min(b[1], y)
                    b[2], b[3] = max(b[2], x + 1), max(b[3], y + 1)
        return boxes

    def save_png(self, path, area):
        x0, y0, x1, y1 = area
        x1, y1 = min(x1, self.width), min(y1, self.height)
        raw = bytearray()
        for y in range(y0, y1):
            raw.append(0)
            row = y * self.stride
            for x in range(x0, x1):
                i = row + x * self.step
                raw += bytes((self.pixels[i + 2], self.pixels[i + 1], self.pixels[i]))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", x1 - x0, y1 - y0, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
            f.write(chunk(b"IEND", b""))


def check_one_piece(shot, name, box, background, dpi):
    """No pixel of the window's background within the first and last few columns and rows of
    a button's fill: the edge lines and the fill meet."""
    x0, y0, x1, y1 = box
    edge = 4
    cols = list(range(x0, x0 + edge)) + list(range(x1 - edge, x1))
    rows = list(range(y0, y0 + edge)) + list(range(y1 - edge, y1))
    seams = [(x, y) for x in cols for y in range(y0 + (y1 - y0) // 4, y1 - (y1 - y0) // 4)
             if shot.at(x, y) == background]
    seams += [(x, y) for y in rows for x in range(x0 + (x1 - x0) // 4, x1 - (x1 - x0) // 4)
              if shot.at(x, y) == background]
    check(not seams, "%s at %d dpi: the window's background shows inside the button at %s" %
          (name, dpi, sorted(set((x - x0, y - y0) for x, y in seams))[:6]))


def run(env, *args):
    subprocess.run(list(args), env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


@contextlib.contextmanager
def program_at_dpi(env, app_dir, exe_name, dpi, size="2400x2400"):
    """The program started under Wine at one DPI on a fresh display of `size`; yields its main
    window, and ends the program, Wine and the display afterwards."""
    xvfb = wine_session.start_display(env, size)
    app = None
    try:
        run(env, "wineboot", "-i")
        # Wine reads the DPI from both keys, at the start of its processes.
        for key in (r"HKCU\Control Panel\Desktop",
                    r"HKLM\System\CurrentControlSet\Hardware Profiles\Current\Software\Fonts"):
            run(env, "wine", "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d",
                str(dpi), "/f")
        run(env, "wineserver", "-k")
        run(env, "wineboot")
        app = subprocess.Popen(["wine", exe_name], cwd=app_dir, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = wine_session.find_window(env, "Kestovar", timeout=120, interval=0.3)
        time.sleep(3)  # first paint
        yield window
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        xvfb.terminate()
        xvfb.wait()


def measure(env, app_dir, exe_name, dpi, shots):
    """Starts the program at one DPI and returns its window's size and its buttons' sizes."""
    with program_at_dpi(env, app_dir, exe_name, dpi) as window:
        x, y, w, h = wine_session.window_geometry(env, window)
        shot = Screen(env)
        area = (x, y, x + w, y + h)
        shot.save_png(os.path.join(shots, "kestovar-%d-percent.png" % round(dpi * 100 / 96)),
                      area)
        boxes = shot.boxes_of(BUTTON_COLOURS, area)
        buttons = {}
        background = shot.at(x + 2, y + h - 2)  # the window's, below the save buttons
        for name in BUTTON_COLOURS:
            check(name in boxes, "no %s on the screen at %d dpi" % (name, dpi))
            box = boxes[name]
            buttons[name] = (box[2] - box[0], box[3] - box[1])
            check_one_piece(shot, name, box, background, dpi)
        return (w, h), buttons


# Common screens that 1000x800 at (100, 100) does not fit, with their DPI.
SMALL_SCREENS = [("1920x1080", 144), ("1366x768", 96)]


def check_fits(env, app_dir, exe_name, size, dpi, shots):
    """On a screen too small for 1000x800 at (100, 100) the whole window is on the screen, and
    so is every coloured button, the save buttons at the bottom included."""
    width, height = (int(n) for n in size.split("x"))
    with program_at_dpi(env, app_dir, exe_name, dpi, size) as window:
        x, y, w, h = wine_session.window_geometry(env, window)
        shot = Screen(env)
        shot.save_png(os.path.join(shots, "kestovar-on-%s-at-%d-dpi.png" % (size, dpi)),
                      (0, 0, width, height))
        print("%s at %d dpi: window %dx%d at %d,%d" % (size, dpi, w, h, x, y))
        check(x >= 0 and y >= 0 and x + w <= width and y + h <= height,
              "%s at %d dpi: window %dx%d at %d,%d is not all on the screen" % (
                  size, dpi, w, h, x, y))
        boxes = shot.boxes_of(BUTTON_COLOURS, (x, y, x + w, y + h))
        for name in BUTTON_COLOURS:
            check(name in boxes, "%s at %d dpi: no %s on the screen" % (size, dpi, name))
            x0, y0, x1, y1 = boxes[name]
            # A whole button, not a sliver: at least half its height at this DPI.
            check(y1 - y0 >= 15 * dpi / 96, "%s at %d dpi: %s is %d pixels high" % (
                size, dpi, name, y1 - y0))


def main():
    exe, icon, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="kestovar-dpi-", dir="/tmp")
    env = wine_session.wine_env(work)
    app_dir = wine_session.stage_app(exe, icon, work)
    try:
        sizes = {dpi: measure(env, app_dir, os.path.basename(exe), dpi, shots)
                 for dpi in SCALES}
        (base_w, base_h), base_buttons = sizes[96]
        # At 100% the window has the size it is given (its layout may make it taller).
        check(base_w == 1000 and base_h >= 800, "window at 100%%: %dx%d" % (base_w, base_h))
        for dpi, scale in SCALES.items():
            (w, h), buttons = sizes[dpi]
            # A logical pixel is `scale` device pixels, give or take one of rounding per edge.
            slack = 2 * scale + 1
            check(abs(w - base_w * scale) <= slack and abs(h - base_h * scale) <= slack,
                  "window at %d dpi: %dx%d, expected %gx%g" % (dpi, w, h, base_w * scale,
                                                            base_h * scale))
            for name, (bw, bh) in buttons.items():
                want_w, want_h = base_buttons[name][0] * scale, base_buttons[name][1] * scale
                check(abs(bw - want_w) <= slack and abs(bh - want_h) <= slack,
                      "%s at %d dpi: %dx%d, expected %gx%g" % (name, dpi, bw, bh, want_w,
                                                              want_h))
            print("%d dpi: window %dx%d, scan button %dx%d" % (
                dpi, w, h, buttons["scan_button"][0], buttons["scan_button"][1]))
        for size, dpi in SMALL_SCREENS:
            check_fits(env, app_dir, os.path.basename(exe), size, dpi, shots)
        print("screenshots in %s" % shots)
        return 0
    except (Failure, subprocess.CalledProcessError, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
