#!/usr/bin/python3
"""Checks Word reports with readers we did not write: python-docx and LibreOffice.

check_docx_readers.py WORD_REPORT_CLI
"""
import os
import shutil
import subprocess
import sys
import tempfile

import docx
from docx.shared import Inches

FFFD = "\ufffd"

# The results area as the window would hold it, and the rows the table must have.
RESULTS = "\n".join([
    "/d/<b>x</b> (11 characters)",
    "/d/a&amp;b (10 characters)",
    "/d/x]]>y (8 characters)",
    "  /lead and trail   (19 characters)",
    "/d/ctrl\x01x (9 characters)",
    "/d/line\nbreak (13 characters)",
    "",
    "   ",
    "/srv/Archive (old)/notes (draft).txt (36 characters)",
    "no length here",
])
THRESHOLD = "0250"
ROWS = [
    ("File/Folder Path", "Length"),
    ("/d/<b>x</b>", "11"),
    ("/d/a&amp;b", "10"),
    ("/d/x]]>y", "8"),
    ("  /lead and trail  ", "19"),
    ("/d/ctrl" + FFFD + "x", "9"),
    ("/d/line", ""),
    ("break", "13"),
    ("/srv/Archive (old)/notes (draft).txt", "36"),
    ("no length here", ""),
]
SUMMARY = "There were 9 paths longer than 0250."
HEADING = "The following table is the list of these paths:"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def check_python_docx(path):
    document = docx.Document(path)
    texts = [p.text for p in document.paragraphs]
    check(texts == [SUMMARY, HEADING], f"paragraphs: {texts!r}")
    check(len(document.tables) == 1, f"tables: {len(document.tables)}")
    table = document.tables[0]
    rows = [tuple(cell.text for cell in row.cells) for row in table.rows]
    check(rows == ROWS, f"rows: {rows!r}")
    check(table.autofit is False, "the table layout is not fixed")
    widths = [column.width for column in table.columns]
    check(widths == [Inches(5), Inches(1)], f"column widths: {widths!r}")
    for row in table.rows:
        cell_widths = [cell.width for cell in row.cells]
        check(cell_widths == [Inches(5), Inches(1)], f"cell widths: {cell_widths!r}")
    section = document.sections[0]
    text_width = section.page_width - section.left_margin - section.right_margin
    check(text_width >= Inches(6), f"text width: {text_width}")


def check_libreoffice(path, workdir):
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    check(soffice is not None, "LibreOffice is not installed")
    if soffice is None:
        return
    env = dict(os.environ, HOME=workdir)
    subprocess.run(
        [soffice, "--headless", "--norestore", f"-env:UserInstallation=file://{workdir}/lo",
         "--convert-to", "txt:Text (encoded):UTF8", "--outdir", workdir, path],
        check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    out = os.path.join(workdir, os.path.splitext(os.path.basename(path))[0] + ".txt")
    with open(out, encoding="utf-8-sig") as f:
        lines = f.read().splitlines()
    check(SUMMARY in lines, "LibreOffice lost the summary line")
    check(HEADING in lines, "LibreOffice lost the heading")
    # LibreOffice writes each cell on a line of its own, so every cell's text is one line.
    for row in ROWS:
        for cell in row:
            if cell.strip():
                check(cell.strip() in [line.strip() for line in lines],
                      f"LibreOffice lost the cell {cell!r}")


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as workdir:
        results = os.path.join(workdir, "results.txt")
        with open(results, "w", encoding="utf-8", newline="") as f:
            f.write(RESULTS)
        report = os.path.join(workdir, "report.docx")
        subprocess.run([tool, results, THRESHOLD, report], check=True)
        check_python_docx(report)
        check_libreoffice(report, workdir)
    for failure in failures:
        print("FAIL:", failure)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
