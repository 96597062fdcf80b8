#!/usr/bin/python3
"""Runs kestovar.exe under Wine on an Xvfb display of its own and uses it as a person would,
with real X input from xdotool: types a threshold and a folder line, clicks the scan button,
reads the results area back through the clipboard, saves a text report and a Word report
through the save dialog, closes the window and checks the exit code.

    windows_end_to_end.py KESTOVAR_EXE ICON_FILE

Widgets are found on screenshots by their colours (each button has its own), so the test does
not depend on fonts or on the exact layout.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import docx  # python-docx, Debian's python3-docx

import wine_session
from wine_session import Failure, check, wait_for, windows_path

THRESHOLD = 20
BUTTON_COLOURS = {
    "add_folder_button": (0xFF, 0x66, 0x00),
    "scan_button": (0x33, 0x00, 0x66),
    "stop_scan_button": (0x99, 0x00, 0x33),
    "save_word_button": (0x4C, 0xAF, 0x50),
    "save_text_button": (0x21, 0x96, 0xF3),
}
WHITE = (0xFF, 0xFF, 0xFF)


class Screen(wine_session.Screen):
    def box_of(self, colour, area):
        """The bounding box (x0, y0, x1, y1) of the pixels of one colour inside an area."""
        x0, y0, x1, y1 = area
        found = None
        for y in range(y0, y1, 2):
            for x in range(x0, x1, 4):
                if self.at(x, y) == colour:
                    if found is None:
                        found = [x, y, x, y]
                    else:
                        found = [min(found[0], x), min(found[1], y), max(found[2], x),
                                 max(found[3], y)]
        return tuple(found) if found else None

    def white_run(self, x, y_from, y_to):
        """The middle of the first run of white rows met going from y_from towards y_to."""
        step = 1 if y_to > y_from else -1
        start = None
        for y in range(y_from, y_to, step):
            if self.at(x, y) == WHITE:
                if start is None:
                    start = y
            elif start is not None and abs(y - start) > 8:
                return (start + y) // 2
        return None


class Session:
    def __init__(self, exe, icon, work):
        self.work = work
        self.env = wine_session.wine_env(work)
        self.app_dir = wine_session.stage_app(exe, icon, work)
        self.exe_name = os.path.basename(exe)
        self.xvfb = None
        self.app = None

    def start_display(self):
        self.xvfb = wine_session.start_display(self.env, "1400x1300")
        # Made on this display: Wine's desktop process, started here, keeps the display it
        # was started with.
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, check=True,
                              stdout=subprocess.PIPE, text=True).stdout

    def window(self, title, timeout=60.0):
        return wine_session.find_window(self.env, title, timeout)

    def geometry(self, window):
        return wine_session.window_geometry(self.env, window)

    def click(self, x, y):
        self.xdotool("mousemove", "--sync", str(x), str(y))
        self.xdotool("click", "1")
        time.sleep(0.3)

    def type(self, text):
        self.xdotool("type", "--delay", "40", text)
        time.sleep(0.3)

    def key(self, *keys):
        self.xdotool("key", "--delay", "60", *keys)
        time.sleep(0.3)

    def clipboard(self):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""

    def stop(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()


def make_fixture(root):
    """A small tree: a subfolder, names outside ASCII that code page 1252 holds (e-acute is one
    character in two UTF-8 bytes; the euro sign is byte 0x80 there, not in Latin-1), and a
    folder whose name holds " (" like a result line."""
    os.makedirs(os.path.join(root, "Archive (old)"))
    for name in ["report.txt", "caf\u00e9 menu.txt", "price \u20ac.txt",
                 "Archive (old)/notes (draft).txt"]:
        with open(os.path.join(root, name), "w") as f:
            f.write("x")


def expected_lines(root):
    """Every entry beneath the folder line, composed as the program composes it on Windows, with
    its length in code points (Python's str length), not in UTF-8 bytes."""
    line = windows_path(root)
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        base = line if rel == "." else line + "\\" + rel.replace("/", "\\")
        for name in dirnames + filenames:
            path = base + "\\" + name
            out.append((path, len(path)))
    return out


def main():
    exe, icon = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kestovar-e2e-", dir="/tmp")
    session = Session(exe, icon, work)
    try:
        tree = os.path.join(work, "tree")
        make_fixture(tree)
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        expected = [(p, n) for p, n in expected_lines(tree) if n > THRESHOLD]
        check(len(expected) == 5, "fixture: %r" % expected)

        session.start_display()
        session.app = subprocess.Popen(["wine", session.exe_name], cwd=session.app_dir,
                                       env=session.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        main_window = session.window("Kestovar", timeout=120)
        time.sleep(2)  # first paint
        wx, wy, ww, wh = session.geometry(main_window)
        area = (wx, wy, wx + ww, wy + wh)
        shot = Screen(session.env)
        boxes = {}
        for name, colour in BUTTON_COLOURS.items():
            boxes[name] = shot.box_of(colour, area)
            check(boxes[name] is not None, "no %s on the screen" % name)

        def centre(name):
            x0, y0, x1, y1 = boxes[name]
            return (x0 + x1) // 2, (y0 + y1) // 2

        mid_x = centre("scan_button")[0]
        add = boxes["add_folder_button"]
        scan = boxes["scan_button"]
        stop = boxes["stop_scan_button"]
        saves_top = min(boxes["save_word_button"][1], boxes["save_text_button"][1])
        threshold_y = shot.white_run(mid_x, add[1] - 2, wy)       # the field above "(2)"
        folders_y = shot.white_run(mid_x, add[3] + 2, scan[1])    # the list between (2) and (3)
        results_y = shot.white_run(mid_x, stop[3] + 2, saves_top)  # the area under the stop
        check(threshold_y and folders_y and results_y, "text fields not found on the screen")

        # (1) the threshold, (2) the folder line, typed; (3) the scan, clicked.
        session.click(mid_x, threshold_y)
        session.type(str(THRESHOLD))
        folder_line = windows_path(tree)
        session.click(mid_x, folders_y)
        session.type(folder_line)
        session.click(*centre("scan_button"))

        # The results area read back as the user would copy it.
        want = ["%s (%d characters)" % (p, n) for p, n in expected]

        def copied_lines():
            session.click(mid_x, results_y)
            session.key("ctrl+a", "ctrl+c")
            text = session.clipboard().replace("\r\n", "\n")
            lines = [l for l in text.split("\n") if l]
            return lines if len(lines) == len(want) else None

        lines = wait_for("the results", copied_lines, timeout=60, interval=1.0)
        check(sorted(lines) == sorted(want),
              "results area:\n%s\nexpected:\n%s" % ("\n".join(lines), "\n".join(want)))
        # Folders before files within a folder: the top's one subfolder comes first.
        check(lines[0] == "%s\\Archive (old) (%d characters)" % (folder_line,
                                                                  len(folder_line) + 14),
              "first line: " + lines[0])

        # (4) the text report through the save dialog.
        def save_through_dialog(button, title, target):
            session.click(*centre(button))
            dialog = session.window(title, timeout=60)
            time.sleep(1.5)
            session.xdotool("windowfocus", "--sync", dialog)  # no window manager to do it
            # The file name field has the focus; replace whatever it holds with a full path.
            session.key("ctrl+a")
            session.type(windows_path(target))
            session.key("Return")
            wait_for(target, lambda: os.path.exists(target) and os.path.getsize(target) > 0)
            time.sleep(1.0)  # the writer closes the file

        text_report = os.path.join(out_dir, "report.txt")
        save_through_dialog("save_text_button", "Save Text File", text_report)
        body = "There were %d paths longer than %d.\r\n" % (len(lines), THRESHOLD)
        body += "The following is the list of these paths:\r\n\r\n"
        for line in lines:
            path, _, rest = line.rpartition(" (")
            body += "%s | %s\r\n" % (path, rest.replace(" characters)", ""))
        got = open(text_report, "rb").read()
        want_bytes = body.encode("cp1252")
        check(got == want_bytes, "text report bytes:\n%r\nexpected:\n%r" % (got, want_bytes))
        check(b"\x80" in got and b"\xe9" in got and b"\r\n" in got and b"\n\n" not in got,
              "text report is not ANSI (1252) with CR LF")

        # The Word report, read back with python-docx.
        word_report = os.path.join(out_dir, "report.docx")
        save_through_dialog("save_word_button", "Save Word Document", word_report)
        document = docx.Document(word_report)
        paragraphs = [p.text for p in document.paragraphs]
        check(paragraphs[:2] == ["There were %d paths longer than %d." % (len(lines), THRESHOLD),
                                 "The following table is the list of these paths:"],
              "Word paragraphs: %r" % paragraphs)
        check(len(document.tables) == 1, "Word tables: %d" % len(document.tables))
        rows = [[c.text for c in row.cells] for row in document.tables[0].rows]
        want_rows = [["File/Folder Path", "Length"]]
        for line in lines:
            path, _, rest = line.rpartition(" (")
            want_rows.append([path, rest.replace(" characters)", "")])
        check(rows == want_rows, "Word table rows:\n%r\nexpected:\n%r" % (rows, want_rows))

        # Closing the window ends the program with 0.
        session.xdotool("windowfocus", "--sync", main_window)
        session.key("alt+F4")
        try:
            code = session.app.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end after its window was closed")
        check(code == 0, "exit code %d" % code)
        print("windows end to end: %d result lines, text report %d bytes, Word table %d rows, "
              "exit code 0" % (len(lines), len(got), len(rows)))
        return 0
    except (Failure, subprocess.CalledProcessError, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        try:
            Screen(session.env)  # a display still up: keep a picture of the failure
            subprocess.run(["xwd", "-root", "-silent", "-out", os.path.join(
                tempfile.gettempdir(), "kestovar-e2e-failure.xwd")], env=session.env)
            print("screen at the failure: /tmp/kestovar-e2e-failure.xwd", file=sys.stderr)
        except Exception:
            pass
        return 1
    finally:
        session.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
