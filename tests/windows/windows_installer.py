#!/usr/bin/python3
"""Installs, upgrades and removes the Windows Installer package under Wine, silently, as an
admin's deployment would, in a Wine prefix of its own:

1. a package of the same files built with a lower version is installed;
2. the package under test replaces it (a major upgrade): one uninstall entry is left, of the
   new version, with its publisher, icon, size and location; the files are those staged; the
   Start-menu shortcut is there; kestovar-scan is on the system PATH once, and a new command
   prompt runs the installed one by its name on a small tree;
3. the package is removed: no file, folder, shortcut, uninstall entry or PATH entry is left.

    windows_installer.py PACKAGE.msi STAGE_FOLDER CMAKE MSI_SCRIPT WXS ICON WIXL MSIBUILD

STAGE_FOLDER holds the files the package was made of; the older package is made from them
with MSI_SCRIPT (cmake/windows-msi.cmake).
"""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

from wine_session import Failure, check, windows_path

OLD_VERSION = "0.0.1"
INSTALL_DIR = "C:\\Program Files\\Kestovar\\"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
PRODUCTS = r"HKLM\Software\Classes\Installer\Products"
FILES = ["kestovar.exe", "kestovar-scan.exe", "app_window_icon_1-256x256.ico", "README.txt",
         "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "LGPL-3.0.txt", "GPL-3.0.txt"]


class Wine:
    def __init__(self, work):
        self.prefix = os.path.join(work, "prefix")
        self.env = dict(os.environ)
        self.env.setdefault("WINEDEBUG", "-all")
        # No menu entries for the host's desktop from the shortcut.
        self.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=,winemenubuilder.exe=d"
        self.env["WINEPREFIX"] = self.prefix
        self.env.pop("DISPLAY", None)
        self.drive_c = os.path.join(self.prefix, "drive_c")

    def run(self, *args, cwd=None):
        return subprocess.run(["wine"] + list(args), env=self.env, cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              errors="replace")

    def boot(self):
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)

    def msiexec(self, *args):
        r = self.run("msiexec", *args, "/qn")
        check(r.returncode == 0, "msiexec %s: exit %d\n%s" % (" ".join(args), r.returncode,
                                                              r.stderr))

    def reg(self, key):
        """The values beneath a key, as {subkey: {name: value}}; {} when it is not there."""
        r = self.run("reg", "query", key, "/s")
        if r.returncode != 0:
            return {}
        keys, current = {}, None
        for line in r.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = keys.setdefault(line.strip(), {})
            elif current is not None and line.startswith("    "):
                parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
                if len(parts) == 3:
                    current[parts[0]] = parts[2]
                elif len(parts) == 2:
                    current[parts[0]] = ""
        return keys

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def unix(self, windows):
        check(windows.lower().startswith("c:\\"), "not on C: " + windows)
        return os.path.join(self.drive_c, *windows[3:].rstrip("\\").split("\\"))


def kestovar_entries(wine):
    return {k: v for k, v in wine.reg(UNINSTALL).items() if v.get("DisplayName") == "Kestovar"}


def system_path(wine):
    """The system PATH's elements, the empty ones left out."""
    values = wine.reg(ENVIRONMENT)
    return [p for p in next(iter(values.values()), {}).get("PATH", "").split(";") if p]


def path_entries(wine):
    return [p for p in system_path(wine) if p.rstrip("\\").lower() == INSTALL_DIR.rstrip("\\").lower()]


def shortcuts(wine):
    found = []
    for root, _, names in os.walk(wine.drive_c):
        if "Start Menu" in root:
            found += [os.path.join(root, n) for n in names if n.lower() == "kestovar.lnk"]
    return found


def main():
    package, stage, cmake, script, wxs, icon, wixl, msibuild = sys.argv[1:9]
    version = re.search(r"kestovar-([0-9.]+)-x64\.msi$", package).group(1)
    work = tempfile.mkdtemp(prefix="kestovar-msi-", dir="/tmp")
    wine = Wine(work)
    try:
        old = os.path.join(work, "kestovar-%s-x64.msi" % OLD_VERSION)
        subprocess.run([cmake, "-DVERSION=" + OLD_VERSION, "-DSTAGE=" + stage, "-DICON=" + icon,
                        "-DWXS=" + wxs, "-DWIXL=" + wixl, "-DMSIBUILD=" + msibuild,
                        "-DOUT=" + old, "-P", script], check=True, stdout=subprocess.DEVNULL)
        wine.boot()
        path_before = system_path(wine)

        # 1. The older version.
        wine.msiexec("/i", windows_path(old))
        entries = kestovar_entries(wine)
        check([e["DisplayVersion"] for e in entries.values()] == [OLD_VERSION],
              "after installing %s: %r" % (OLD_VERSION, entries))
        old_key = next(iter(entries))
        # A new command prompt finds kestovar-scan on the PATH; it scans and exits with 1.
        tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(tree, "a folder with a long name"))
        want = windows_path(tree) + "\\a folder with a long name"
        want_lines = ["%s (%d characters)" % (want, len(want))]
        r = wine.run("cmd", "/c", "kestovar-scan", "20", windows_path(tree), cwd=work)
        check(r.returncode == 1 and r.stdout.splitlines() == want_lines,
              "kestovar-scan by its name: exit %d\n%s\n%s" % (r.returncode, r.stdout, r.stderr))

        # 2. The package under test replaces it.
        wine.msiexec("/i", windows_path(package))
        entries = kestovar_entries(wine)
        check(len(entries) == 1, "uninstall entries after the upgrade: %r" % entries)
        key, entry = next(iter(entries.items()))
        check(key != old_key, "the upgrade kept the old product's entry")
        check(entry.get("DisplayVersion") == version, "DisplayVersion: %r" % entry)
        check(entry.get("Publisher") == "The Kestovar developers", "Publisher: %r" % entry)
        check(entry.get("InstallLocation") == INSTALL_DIR, "InstallLocation: %r" % entry)
        size = max(int(entry.get("EstimatedSize", "0x0"), 16), int(entry.get("Size") or 0))
        staged_kb = sum(os.path.getsize(os.path.join(stage, f)) for f in FILES) // 1024
        check(staged_kb <= size <= staged_kb + 16, "size %d KB, staged %d KB" % (size, staged_kb))
        check("MsiExec.exe /X" in entry.get("UninstallString", ""), "UninstallString: %r" % entry)
        # Apps & features takes the product's icon from the Installer's product key.
        icons = [v.get("ProductIcon", "") for v in wine.reg(PRODUCTS).values()
                 if v.get("ProductName") == "Kestovar"]
        check(len(icons) == 1 and icons[0].lower().endswith("kestovar.ico"), "icons %r" % icons)
        check(filecmp.cmp(wine.unix(icons[0]), icon, shallow=False), "the product icon differs")

        folder = wine.unix(INSTALL_DIR)
        check(sorted(os.listdir(folder)) == sorted(FILES), "installed: %r" % os.listdir(folder))
        for name in FILES:
            check(filecmp.cmp(os.path.join(folder, name), os.path.join(stage, name),
                              shallow=False), name + " differs from the staged file")
        links = shortcuts(wine)
        check(len(links) == 1, "Start-menu shortcuts: %r" % links)
        check(path_entries(wine) == [INSTALL_DIR], "PATH entries: %r" % path_entries(wine))

        # The installed program runs. (Wine leaves an empty element in the PATH where the old
        # version's entry was taken out, and its cmd stops searching there; so the upgraded
        # program is started by its full name.)
        r = wine.run(INSTALL_DIR + "kestovar-scan.exe", "20", windows_path(tree), cwd=work)
        check(r.returncode == 1 and r.stdout.splitlines() == want_lines,
              "installed kestovar-scan: exit %d\n%s\n%s" % (r.returncode, r.stdout, r.stderr))
        r = wine.run(INSTALL_DIR + "kestovar-scan.exe", "--version", cwd=work)
        check(r.returncode == 0 and version in r.stdout.splitlines()[0], "--version: " + r.stdout)

        # 3. Removed, nothing is left.
        wine.msiexec("/x", windows_path(package))
        check(kestovar_entries(wine) == {}, "uninstall entry left: %r" % kestovar_entries(wine))
        check(not os.path.exists(folder), "left in Program Files: %r" % (
            os.listdir(folder) if os.path.isdir(folder) else folder))
        check(shortcuts(wine) == [], "shortcut left: %r" % shortcuts(wine))
        check(system_path(wine) == path_before, "PATH after removal: %r" % system_path(wine))
        check([v for v in wine.reg(PRODUCTS).values() if v.get("ProductName") == "Kestovar"]
              == [], "Installer product key left")
        check(not os.path.exists(os.path.dirname(wine.unix(icons[0]))), "cached icon left")
        print("windows installer: %s installed over %s, %d files, %d KB, on the PATH; removed "
              "without a trace" % (version, OLD_VERSION, len(FILES), size))
        return 0
    except (Failure, subprocess.CalledProcessError, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        wine.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
