#!/usr/bin/python3
"""Checks Word reports with readers we did not write: python-docx and LibreOffice.

check_docx_readers.py WORD_REPORT_CLI KESTOVAR_SCAN

The threshold report comes from WORD_REPORT_CLI; a rules run's report from KESTOVAR_SCAN, on
names whose tab, no-break space and line breaks the readers must see as the window shows them.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import xml.etree.ElementTree as ET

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
    "/d/tab\there\t\t x (15 characters)",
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
    ("/d/tab\there\t\t x", "15"),
    ("/srv/Archive (old)/notes (draft).txt", "36"),
    ("no length here", ""),
]
SUMMARY = "There were 10 paths longer than 0250."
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


ODF = {
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "style": "urn:oasis:names:tc:opendocument:xmlns:style:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "fo": "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0",
}


def q(name):
    prefix, local = name.split(":")
    return f"{{{ODF[prefix]}}}{local}"


def soffice_convert(path, workdir, target):
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    env = dict(os.environ, HOME=workdir)
    subprocess.run(
        [soffice, "--headless", "--norestore", f"-env:UserInstallation=file://{workdir}/lo",
         "--convert-to", target, "--outdir", workdir, path],
        check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    return os.path.join(workdir, os.path.splitext(os.path.basename(path))[0] + "." +
                        target.split(":")[0])


def check_libreoffice_layout(path, workdir):
    """The document as LibreOffice holds it after import (flat ODF): the table's cells have
    borders, paragraphs in cells have no space after them while body paragraphs keep the body's,
    and tabs stay tabs."""
    if not (shutil.which("soffice") or shutil.which("libreoffice")):
        return
    root = ET.parse(soffice_convert(path, workdir, "fodt")).getroot()
    styles = {}
    defaults = {}
    for element in root.iter():
        if element.tag == q("style:style"):
            styles[(element.get(q("style:family")), element.get(q("style:name")))] = element
        elif element.tag == q("style:default-style"):
            defaults[element.get(q("style:family"))] = element

    def prop(family, name, properties, attribute):
        """A formatting property of a style, looked up through its parent styles."""
        while name is not None:
            style = styles.get((family, name))
            if style is None:
                break
            for props in style.iter(q(properties)):
                if props.get(q(attribute)) is not None:
                    return props.get(q(attribute))
            name = style.get(q("style:parent-style-name"))
        for props in defaults.get(family, ET.Element("x")).iter(q(properties)):
            if props.get(q(attribute)) is not None:
                return props.get(q(attribute))
        return None

    def no_space(value):
        return value is not None and float(value.rstrip("intcmp%")) == 0

    body = root.find(q("office:body")).find(q("office:text"))
    body_paragraphs = body.findall(q("text:p"))
    check(len(body_paragraphs) == 2, f"LibreOffice body paragraphs: {len(body_paragraphs)}")
    for p in body_paragraphs:
        after = prop("paragraph", p.get(q("text:style-name")), "style:paragraph-properties",
                     "fo:margin-bottom")
        check(not no_space(after), f"a body paragraph lost the body's space after: {after}")
    cells = list(body.iter(q("table:table-cell")))
    check(len(cells) == 2 * len(ROWS), f"LibreOffice cells: {len(cells)}")
    for cell in cells:
        style = cell.get(q("table:style-name"))
        for side in ("top", "bottom", "left", "right"):
            border = (prop("table-cell", style, "style:table-cell-properties", f"fo:border-{side}")
                      or prop("table-cell", style, "style:table-cell-properties", "fo:border"))
            check(border not in (None, "none"), f"cell style {style}: no {side} border ({border})")
        for p in cell.iter(q("text:p")):
            name = p.get(q("text:style-name"))
            for attribute in ("fo:margin-bottom", "fo:margin-top"):
                value = prop("paragraph", name, "style:paragraph-properties", attribute)
                check(no_space(value), f"a cell paragraph has {attribute} {value}")
            height = prop("paragraph", name, "style:paragraph-properties", "fo:line-height")
            check(height in (None, "100%"), f"a cell paragraph has line height {height}")
    tabbed = [cell for cell in cells if cell.find(f".//{q('text:tab')}") is not None]
    tabs = [e for cell in tabbed for e in cell.iter(q("text:tab"))]
    check(len(tabbed) == 1 and tabbed[0].find(q("text:p")).text == "/d/tab" and len(tabs) == 3,
          f"LibreOffice holds {len(tabs)} tabs of 3, in {len(tabbed)} cells")

    # And its HTML export draws the borders too.
    with open(soffice_convert(path, workdir, "html"), encoding="utf-8", errors="replace") as f:
        html = f.read()
    check("border: none" not in html and html.count("solid") >= 2 * len(ROWS),
          "LibreOffice's HTML export shows no cell borders")
    # It breaks its lines after tabs; the tabs themselves must be there.
    check(re.search(r"/d/tab\there\t\t\s*x", html) is not None,
          "LibreOffice's HTML export lost the tabs")


# Names in a rules run's report, and the path cell that each must give: the tab kept, the no-break
# space a space, each line break a new line, as the threshold run's reports have them.
RULE_NAMES = {
    "a\tb" + "x" * 40: "share/a\tb" + "x" * 40,
    "nbsp\u00a0x.txt": "share/nbsp x.txt",
    "line\u2028sep.txt": "share/line\nsep.txt",
    "nl\nname.txt": "share/nl\nname.txt",
}


def check_rules_report(scan, workdir):
    share = os.path.join(workdir, "share")
    os.mkdir(share)
    for name in RULE_NAMES:
        open(os.path.join(share, name), "w").close()
    report = os.path.join(workdir, "rules.docx")
    subprocess.run([scan, "-q", "--max-path=10", "--docx=" + report, "share"], cwd=workdir,
                   env=dict(os.environ, LC_ALL="C.UTF-8"), stdout=subprocess.DEVNULL)
    table = docx.Document(report).tables[-1]
    cells = sorted(row.cells[0].text for row in table.rows[1:])
    check(cells == sorted(RULE_NAMES.values()), f"rules report, python-docx: {cells!r}")
    lines = soffice_lines(report, workdir)
    for cell in RULE_NAMES.values():
        for line in cell.split("\n"):
            check(line in lines, f"rules report, LibreOffice lost {line!r}")


def soffice_lines(path, workdir):
    soffice = shutil.which("soffice") or shutil.which("libreoffice")
    check(soffice is not None, "LibreOffice is not installed")
    if soffice is None:
        return []
    env = dict(os.environ, HOME=workdir)
    subprocess.run(
        [soffice, "--headless", "--norestore", f"-env:UserInstallation=file://{workdir}/lo",
         "--convert-to", "txt:Text (encoded):UTF8", "--outdir", workdir, path],
        check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    out = os.path.join(workdir, os.path.splitext(os.path.basename(path))[0] + ".txt")
    with open(out, encoding="utf-8-sig") as f:
        return f.read().splitlines()


def main():
    tool = sys.argv[1]
    scan = os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as workdir:
        results = os.path.join(workdir, "results.txt")
        with open(results, "w", encoding="utf-8", newline="") as f:
            f.write(RESULTS)
        report = os.path.join(workdir, "report.docx")
        subprocess.run([tool, results, THRESHOLD, report], check=True)
        check_python_docx(report)
        check_libreoffice(report, workdir)
        check_libreoffice_layout(report, workdir)
        check_rules_report(scan, workdir)
    for failure in failures:
        print("FAIL:", failure)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
