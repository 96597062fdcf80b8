#!/usr/bin/python3
"""Qt's paths are the program's folder: under Wine, in a prefix of its own, with a qtlogging.ini
planted under the prefix that Qt was built for (recorded in the programs as qt_prfxpath, e.g.
C:\\Qt\\5.15.8-static, a folder that any user of a Windows machine can create), each program is
started with Wine's file trace on, and every name it opens or looks up is read from the trace:

- nothing under the build's prefix is touched, neither by the window nor by kestovar-scan;
- the window looks for qtlogging.ini in its own folder instead (which shows that the trace
  sees Qt's lookups and that Qt's data path is the program's folder);
- no qt.conf beside the program is looked for: the one built in wins.

    windows_qt_paths.py KESTOVAR_EXE KESTOVAR_SCAN_EXE ICON_FILE
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import wine_session
from wine_session import Failure, check


def built_prefix(exe):
    """The installation prefix that Qt recorded in the program (qt_prfxpath=...)."""
    with open(exe, "rb") as f:
        found = re.search(rb"qt_prfxpath=([^\0]+)\0", f.read())
    check(found, "no qt_prfxpath in " + exe)
    return found.group(1).decode().replace("/", "\\")


def traced_names(trace):
    """The file names that Wine's file trace shows, in the form a program gave them (the
    \\\\?\\ and \\??\\ forms reduced to it), lower case."""
    names = set()
    for name in re.findall(r'L"([^"]*)"', trace):
        name = name.replace("\\\\", "\\")
        for lead in ("\\\\?\\", "\\??\\"):
            if name.startswith(lead):
                name = name[len(lead):]
        names.add(name.lower())
    return names


def run_traced(env, args, cwd, window):
    """Runs a program under Wine with the file trace on; for the window, until its window is
    shown and has had time to load its logging rules and plugins. Returns the trace."""
    traced = dict(env, WINEDEBUG="trace+file")
    log = os.path.join(cwd, "trace.log")
    with open(log, "w") as out:
        app = subprocess.Popen(["wine"] + args, cwd=cwd, env=traced, stdout=subprocess.DEVNULL,
                               stderr=out)
        try:
            if window:
                wine_session.find_window(env, "Kestovar", timeout=120, interval=0.3)
                time.sleep(2)
            else:
                app.wait(timeout=120)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
            subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    with open(log, errors="replace") as f:
        return f.read()


def main():
    exe, scan_exe, icon = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="kestovar-qtpaths-", dir="/tmp")
    env = wine_session.wine_env(work)
    xvfb = None
    try:
        prefix = built_prefix(exe)
        check(prefix == built_prefix(scan_exe), "the two programs name different Qt prefixes")
        check(re.match(r"^[A-Za-z]:\\", prefix), "not a Windows path: " + prefix)
        app_dir = wine_session.stage_app(exe, icon, work)
        shutil.copy(scan_exe, app_dir)
        # The display first: a prefix booted without one has no display driver.
        xvfb = wine_session.start_display(env, "1280x1024")
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        planted = os.path.join(env["WINEPREFIX"], "drive_c", *prefix[3:].split("\\"))
        os.makedirs(planted)
        with open(os.path.join(planted, "qtlogging.ini"), "w") as f:
            f.write("[Rules]\n*.debug=true\n")
        under_prefix = prefix.lower().rstrip("\\") + "\\"
        own = wine_session.windows_path(app_dir).lower() + "\\"

        window = traced_names(run_traced(env, [os.path.basename(exe)], app_dir, True))
        scan = traced_names(run_traced(env, [os.path.basename(scan_exe), "--version"],
                                       app_dir, False))
        check(own + "qtlogging.ini" in window,
              "the window did not look for qtlogging.ini in its folder; it looked for: %r"
              % sorted(n for n in window if n.endswith("qtlogging.ini")))
        for program, names in (("kestovar.exe", window), ("kestovar-scan.exe", scan)):
            touched = sorted(n for n in names if n.startswith(under_prefix))
            check(not touched, "%s touched the build's Qt prefix: %r" % (program, touched))
            check(own + "qt.conf" not in names, "%s looked for a qt.conf beside it" % program)
        print("windows qt paths: nothing under %s touched; qtlogging.ini sought in the "
              "program's folder" % prefix)
        return 0
    except (Failure, subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
