#!/usr/bin/python3
"""Installs, upgrades and removes the Windows Installer package under Wine, silently, as an
admin's deployment would, in a Wine prefix of its own:

1. a package of the same files built with a lower version is installed;
2. the package under test replaces it (a major upgrade): one uninstall entry is left, of the
   new version, with its publisher, icon, size and location; the files are those staged; the
   Start-menu shortcut is there; kestovar-scan is on the system PATH once, and a new command
   prompt runs the installed one by its name on a small tree;
3. a rebuild of the same version (a new product code, a changed file) replaces it in place:
   still one entry, the rebuild's, and its file;
4. the lower version is refused over it, and nothing changes;
5. removed, no file, folder, shortcut, uninstall entry, registry key or PATH entry is left;
6. the lower version installed into a folder of the admin's choice (INSTALLDIR) is upgraded
   in that folder, and the PATH entry stays with it; an INSTALLDIR given to the upgrade
   itself moves it, and ADDLOCAL=Kestovar leaves the PATH entry out; an upgrade given
   ADDLOCAL=Kestovar alone stays in that folder; removed without a trace.

The package's File table gives both programs the version of their version blocks.

    windows_installer.py PACKAGE.msi STAGE_FOLDER CMAKE MSI_SCRIPT WXS ICON WIXL MSIBUILD MSIINFO

STAGE_FOLDER holds the files the package was made of; the lower version and the rebuild are
made from them with MSI_SCRIPT (cmake/windows-msi.cmake).
"""

import filecmp
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

from wine_session import Failure, check, windows_path

OLD_VERSION = "0.0.1"
INSTALL_DIR = "C:\\Program Files\\Kestovar\\"
# Given without the final backslash, as an admin types it: a backslash before a closing quote
# would escape the quote on a command line.
CUSTOM_DIR = "C:\\Admin Tools\\Kestovar"
MOVED_DIR = "C:\\Tools\\Kestovar"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"
PRODUCTS = r"HKLM\Software\Classes\Installer\Products"
OWN_KEY = r"HKLM\Software\Kestovar"
FILES = ["kestovar.exe", "kestovar-scan.exe", "app_window_icon_1-256x256.ico",
         "kestovar-scan.schema.json", "README.txt",
         "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "LGPL-3.0.txt", "GPL-3.0.txt"]
PROGRAMS = {"kestovar.exe": "kestovar.exe", "kestovar_scan.exe": "kestovar-scan.exe"}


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

    def msiexec(self, *args, want=0):
        r = self.run("msiexec", *args, "/qn")
        check(r.returncode == want, "msiexec %s: exit %d, not %d\n%s" % (
            " ".join(args), r.returncode, want, r.stderr))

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


def path_entries(wine, folder):
    """The PATH's elements that name folder (any case, with or without the final backslash)."""
    return [p for p in system_path(wine) if p.rstrip("\\").lower() == folder.rstrip("\\").lower()]


def kestovar_on_path(wine):
    """The PATH's elements that hold an installed kestovar-scan.exe."""
    return [p for p in system_path(wine) if p.lower().startswith("c:\\")
            and os.path.exists(os.path.join(wine.unix(p), "kestovar-scan.exe"))]


def shortcuts(wine):
    found = []
    for root, _, names in os.walk(wine.drive_c):
        if "Start Menu" in root:
            found += [os.path.join(root, n) for n in names if n.lower() == "kestovar.lnk"]
    return found


def file_version(path):
    """The FILEVERSION of a program's version block (VS_FIXEDFILEINFO), as W.X.Y.Z."""
    with open(path, "rb") as f:
        data = f.read()
    start = data.find("VS_VERSION_INFO".encode("utf-16-le"))
    check(start >= 0, "no version block in " + path)
    fixed = data.find(struct.pack("<I", 0xFEEF04BD), start)
    check(0 <= fixed - start < 64, "no VS_FIXEDFILEINFO in " + path)
    ms, ls = struct.unpack("<II", data[fixed + 8:fixed + 16])
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def msi_table(msiinfo, package, table):
    """A table of the package as a list of {column: value}."""
    out = subprocess.run([msiinfo, "export", package, table], check=True,
                         stdout=subprocess.PIPE, text=True).stdout.splitlines()
    columns = out[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in out[3:]]


def installed_files(wine, folder):
    unix = wine.unix(folder)
    return sorted(os.listdir(unix)) if os.path.isdir(unix) else None


def check_removed(wine, folders, path_before, what):
    """Nothing of Kestovar is left after an uninstall."""
    check(kestovar_entries(wine) == {}, "%s: uninstall entry left: %r" % (
        what, kestovar_entries(wine)))
    for folder in folders:
        check(installed_files(wine, folder) is None, "%s: left in %s: %r" % (
            what, folder, installed_files(wine, folder)))
    check(shortcuts(wine) == [], "%s: shortcut left: %r" % (what, shortcuts(wine)))
    check(system_path(wine) == path_before, "%s: PATH %r" % (what, system_path(wine)))
    check([v for v in wine.reg(PRODUCTS).values() if v.get("ProductName") == "Kestovar"]
          == [], "%s: Installer product key left" % what)
    check(wine.reg(OWN_KEY) == {}, "%s: %s left: %r" % (what, OWN_KEY, wine.reg(OWN_KEY)))


def the_entry(wine, version, what):
    """The one uninstall entry of Kestovar, of version: (product key, values)."""
    entries = kestovar_entries(wine)
    check([e.get("DisplayVersion") for e in entries.values()] == [version],
          "%s: uninstall entries %r" % (what, entries))
    return next(iter(entries.items()))


def main():
    package, stage, cmake, script, wxs, icon, wixl, msibuild, msiinfo = sys.argv[1:10]
    version = re.search(r"kestovar-([0-9.]+)-x64\.msi$", package).group(1)
    work = tempfile.mkdtemp(prefix="kestovar-msi-", dir="/tmp")
    wine = Wine(work)
    try:
        # The File table: both programs versioned as their version blocks say.
        versions = {row["File"]: row["Version"] for row in msi_table(msiinfo, package, "File")}
        for key, name in PROGRAMS.items():
            want = file_version(os.path.join(stage, name))
            check(versions.get(key) == want, "File table version of %s: %r, version block %s"
                  % (name, versions.get(key), want))
        file_version_text = file_version(os.path.join(stage, "kestovar.exe"))

        def build(package_version, files, out):
            subprocess.run([cmake, "-DVERSION=" + package_version,
                            "-DFILE_VERSION=" + file_version_text, "-DSTAGE=" + files,
                            "-DICON=" + icon, "-DWXS=" + wxs, "-DWIXL=" + wixl,
                            "-DMSIBUILD=" + msibuild, "-DMSIINFO=" + msiinfo, "-DOUT=" + out,
                            "-P", script], check=True, stdout=subprocess.DEVNULL)
            return out

        old = build(OLD_VERSION, stage, os.path.join(work, "kestovar-%s-x64.msi" % OLD_VERSION))
        # The rebuild: the same version with one file changed, so that it shows which copy
        # is installed.
        rebuilt_stage = os.path.join(work, "rebuilt-stage")
        shutil.copytree(stage, rebuilt_stage)
        with open(os.path.join(rebuilt_stage, "README.txt"), "ab") as f:
            f.write(b"Rebuilt.\r\n")
        rebuilt = build(version, rebuilt_stage,
                        os.path.join(work, "rebuilt", "kestovar-%s-x64.msi" % version))
        wine.boot()
        path_before = system_path(wine)

        # 1. The lower version.
        wine.msiexec("/i", windows_path(old))
        old_key, _ = the_entry(wine, OLD_VERSION, "after installing " + OLD_VERSION)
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
        key, entry = the_entry(wine, version, "after the upgrade")
        check(key != old_key, "the upgrade kept the old product's entry")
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
        check(installed_files(wine, INSTALL_DIR) == sorted(FILES),
              "installed: %r" % installed_files(wine, INSTALL_DIR))
        for name in FILES:
            check(filecmp.cmp(os.path.join(folder, name), os.path.join(stage, name),
                              shallow=False), name + " differs from the staged file")
        links = shortcuts(wine)
        check(len(links) == 1, "Start-menu shortcuts: %r" % links)
        check(path_entries(wine, INSTALL_DIR) == [INSTALL_DIR],
              "PATH entries: %r" % path_entries(wine, INSTALL_DIR))

        # The installed program runs. (Wine leaves an empty element in the PATH where the old
        # version's entry was taken out, and its cmd stops searching there; so the upgraded
        # program is started by its full name.)
        r = wine.run(INSTALL_DIR + "kestovar-scan.exe", "20", windows_path(tree), cwd=work)
        check(r.returncode == 1 and r.stdout.splitlines() == want_lines,
              "installed kestovar-scan: exit %d\n%s\n%s" % (r.returncode, r.stdout, r.stderr))
        r = wine.run(INSTALL_DIR + "kestovar-scan.exe", "--version", cwd=work)
        check(r.returncode == 0 and version in r.stdout.splitlines()[0], "--version: " + r.stdout)

        # 3. A rebuild of the same version replaces it in place.
        wine.msiexec("/i", windows_path(rebuilt))
        rebuilt_key, entry = the_entry(wine, version, "after the same-version rebuild")
        check(rebuilt_key != key, "the rebuild kept the first build's entry")
        check(entry.get("InstallLocation") == INSTALL_DIR, "InstallLocation: %r" % entry)
        check(installed_files(wine, INSTALL_DIR) == sorted(FILES),
              "installed: %r" % installed_files(wine, INSTALL_DIR))
        for name in FILES:
            check(filecmp.cmp(os.path.join(folder, name), os.path.join(rebuilt_stage, name),
                              shallow=False), name + " is not the rebuild's")
        check(len(shortcuts(wine)) == 1, "Start-menu shortcuts: %r" % shortcuts(wine))
        check(kestovar_on_path(wine) == [INSTALL_DIR], "PATH: %r" % system_path(wine))

        # 4. The lower version is refused over it (1603, the installation failed, of which a
        # Unix exit status keeps the low byte), and the installed one is untouched.
        wine.msiexec("/i", windows_path(old), want=1603 & 0xFF)
        check(the_entry(wine, version, "after the refused downgrade")[0] == rebuilt_key,
              "the refused downgrade changed the entry")
        check(filecmp.cmp(os.path.join(folder, "README.txt"),
                          os.path.join(rebuilt_stage, "README.txt"), shallow=False),
              "the refused downgrade changed the files")
        check(kestovar_on_path(wine) == [INSTALL_DIR], "PATH: %r" % system_path(wine))

        # 5. Removed, nothing is left.
        wine.msiexec("/x", windows_path(rebuilt))
        check_removed(wine, [INSTALL_DIR], path_before, "after removal")
        check(not os.path.exists(os.path.dirname(wine.unix(icons[0]))), "cached icon left")

        # 6. A folder of the admin's choice.
        wine.msiexec("/i", windows_path(old), "INSTALLDIR=" + CUSTOM_DIR)
        _, entry = the_entry(wine, OLD_VERSION, "installed into " + CUSTOM_DIR)
        check(entry.get("InstallLocation") == CUSTOM_DIR + "\\", "InstallLocation: %r" % entry)
        check(installed_files(wine, CUSTOM_DIR) == sorted(FILES),
              "in %s: %r" % (CUSTOM_DIR, installed_files(wine, CUSTOM_DIR)))
        check(kestovar_on_path(wine) == [CUSTOM_DIR + "\\"], "PATH: %r" % system_path(wine))
        # The upgrade stays there, and so does the PATH entry.
        wine.msiexec("/i", windows_path(package))
        _, entry = the_entry(wine, version, "upgraded in " + CUSTOM_DIR)
        check(entry.get("InstallLocation") == CUSTOM_DIR + "\\", "InstallLocation: %r" % entry)
        check(installed_files(wine, CUSTOM_DIR) == sorted(FILES),
              "in %s: %r" % (CUSTOM_DIR, installed_files(wine, CUSTOM_DIR)))
        check(filecmp.cmp(os.path.join(wine.unix(CUSTOM_DIR), "kestovar.exe"),
                          os.path.join(stage, "kestovar.exe"), shallow=False),
              "the upgrade's kestovar.exe is not in " + CUSTOM_DIR)
        check(installed_files(wine, INSTALL_DIR) is None,
              "the upgrade went to %s: %r" % (INSTALL_DIR, installed_files(wine, INSTALL_DIR)))
        check(kestovar_on_path(wine) == [CUSTOM_DIR + "\\"], "PATH: %r" % system_path(wine))
        check(path_entries(wine, INSTALL_DIR) == [], "PATH: %r" % system_path(wine))
        # A folder given to the upgrade itself wins; ADDLOCAL=Kestovar leaves the PATH out.
        wine.msiexec("/i", windows_path(rebuilt), "INSTALLDIR=" + MOVED_DIR, "ADDLOCAL=Kestovar")
        _, entry = the_entry(wine, version, "moved to " + MOVED_DIR)
        check(entry.get("InstallLocation") == MOVED_DIR + "\\", "InstallLocation: %r" % entry)
        check(installed_files(wine, MOVED_DIR) == sorted(FILES),
              "in %s: %r" % (MOVED_DIR, installed_files(wine, MOVED_DIR)))
        check(installed_files(wine, CUSTOM_DIR) is None,
              "left in %s: %r" % (CUSTOM_DIR, installed_files(wine, CUSTOM_DIR)))
        check(kestovar_on_path(wine) == [], "PATH with ADDLOCAL=Kestovar: %r" % system_path(wine))
        # An upgrade given ADDLOCAL alone stays in the folder. (Windows would also carry the
        # features' states over without it, as the upgrade row asks; Wine does not.)
        wine.msiexec("/i", windows_path(package), "ADDLOCAL=Kestovar")
        _, entry = the_entry(wine, version, "upgraded in " + MOVED_DIR)
        check(entry.get("InstallLocation") == MOVED_DIR + "\\", "InstallLocation: %r" % entry)
        check(installed_files(wine, MOVED_DIR) == sorted(FILES),
              "in %s: %r" % (MOVED_DIR, installed_files(wine, MOVED_DIR)))
        check(kestovar_on_path(wine) == [], "PATH with ADDLOCAL=Kestovar: %r" % system_path(wine))
        wine.msiexec("/x", windows_path(package))
        check_removed(wine, [CUSTOM_DIR, MOVED_DIR, INSTALL_DIR], path_before,
                      "after removal from " + MOVED_DIR)

        print("windows installer: %s installed over %s, %d files, %d KB, on the PATH; a "
              "same-version rebuild replaced it, %s refused over it; %s kept on upgrade; "
              "removed without a trace" % (version, OLD_VERSION, len(FILES), size, OLD_VERSION,
                                           CUSTOM_DIR))
        return 0
    except (Failure, subprocess.CalledProcessError, OSError) as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1
    finally:
        wine.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
