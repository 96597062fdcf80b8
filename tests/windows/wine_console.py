"""What the tests of kestovar-scan.exe under Wine share: the path as the program sees it, one
run of the program with its output caught, and the start of a test file that takes the
program as its first argument."""

import subprocess
import sys
import unittest

from wine_session import windows_path

EXE = None  # kestovar-scan.exe, set by main()
win = windows_path


def run(*args, timeout=120, **kwargs):
    return subprocess.run(["wine", EXE, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, **kwargs)


def main(**kwargs):
    """windows_..._test.py KESTOVAR_SCAN_EXE: runs the test file's cases on that program."""
    global EXE
    EXE = sys.argv.pop(1)
    unittest.main(module="__main__", **kwargs)
