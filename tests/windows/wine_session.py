"""What the tests that drive the Windows programs under Wine share: failures, waiting, a Wine
prefix of a test's own, an Xvfb display, the program's window found with xdotool, and
screenshots of the display's frame buffer."""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import weakref


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, condition, timeout=60.0, interval=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def windows_path(unix_path):
    """The path as the program sees it: Wine maps Z: to the root of this machine."""
    return "Z:" + unix_path.replace("/", "\\")


def wine_env(work):
    """The environment for a Wine prefix of its own under work: ending its wineserver then ends
    nothing of other tests."""
    env = dict(os.environ)
    env.setdefault("WINEDEBUG", "-all")
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml="
    env["WINEPREFIX"] = os.path.join(work, "prefix")
    return env


def stage_app(exe, icon, work):
    """As the zip lays it out: the program with the icon beside it, in a folder of its own
    under work, to be started from there. Returns the folder."""
    app_dir = os.path.join(work, "kestovar")
    os.mkdir(app_dir)
    shutil.copy(exe, app_dir)
    shutil.copy(icon, app_dir)
    return app_dir


def start_display(env, size, extra=()):
    """Starts Xvfb with one screen of size ("WIDTHxHEIGHT"), on the free display number it picks
    itself and writes to a pipe, and sets DISPLAY in env. Its frame buffer is a file as well,
    which Screen reads (SCREEN_FILE in env). Returns the Xvfb process."""
    fbdir = tempfile.mkdtemp(prefix="kestovar-xvfb-", dir="/tmp")
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten", "tcp",
         "-fbdir", fbdir] + list(extra),
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    weakref.finalize(xvfb, shutil.rmtree, fbdir, True)
    env[SCREEN_FILE] = os.path.join(fbdir, "Xvfb_screen0")
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as pipe:
        while not number.endswith(b"\n"):
            chunk = pipe.read(1)
            check(chunk, "Xvfb did not start")
            number += chunk
    env["DISPLAY"] = ":" + number.decode().strip()
    return xvfb


def find_window(env, title, timeout=60.0, interval=0.2):
    """The id of the last visible window named title, waited for."""
    def find():
        # A window that goes away during the search makes xdotool fail: search again.
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ids = r.stdout.split()
        return ids[-1] if ids else None
    return wait_for("the window " + title, find, timeout, interval)


def window_geometry(env, window):
    """A window's (x, y, width, height) on the screen."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    values = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


# The file that holds the frame buffer of the display that start_display started.
SCREEN_FILE = "KESTOVAR_XVFB_SCREEN"


class Screen:
    """One screenshot: the display's frame buffer, as the screen shows it, in xwd's format (24 or
    32 bits per pixel). Not `xwd -root`: where windows use a visual other than the root's, as Qt
    and Wine windows do, xwd puts its image together window by window, and a box opened over
    the program's window comes out there as one black rectangle, while the screen (this frame
    buffer, or one GetImage of the root) shows the box whole."""

    def __init__(self, env):
        if env.get(SCREEN_FILE):
            with open(env[SCREEN_FILE], "rb") as f:
                data = f.read()
        else:
            data = subprocess.run(["xwd", "-root", "-silent"], env=env, check=True,
                                  stdout=subprocess.PIPE).stdout
        fields = struct.unpack(">25I", data[:100])
        header_size, self.width, self.height = fields[0], fields[4], fields[5]
        byte_order, bits_per_pixel, self.stride, ncolors = fields[7], fields[11], fields[12], fields[19]
        check(byte_order == 0 and bits_per_pixel in (24, 32), "unexpected screenshot format")
        self.step = bits_per_pixel // 8
        self.pixels = data[header_size + ncolors * 12:]

    def at(self, x, y):
        i = y * self.stride + x * self.step
        b, g, r = self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]
        return (r, g, b)
