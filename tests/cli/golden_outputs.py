#!/usr/bin/env python3
"""Every output of kestovar-scan, byte for byte, against the bytes recorded in golden/.

The fixture holds names that printers get wrong: tabs, line feeds, a no-break space, U+2028
and U+2029, bytes that are no UTF-8, emoji, CJK, combining marks, a deep path, and several
folder operands. Each folder holds one entry, so that the walk's order is the same on every
file system. Each case runs the program in the fixture with relative operands and compares its
exit status, standard output and every file it saved; the Word report is compared part by
part with its creation date left out, the HTML page with its scan date and time left out, the
JSON Lines checked against the schema file and compared with their host and times left out.

    golden_outputs.py KESTOVAR_SCAN            compare
    golden_outputs.py KESTOVAR_SCAN --record   write golden/ anew from this build
"""
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from scan_json import read_json_list

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
ENV = dict(os.environ, LC_ALL="C.UTF-8")

# Each operand is a chain: a folder per name, the last name a file.
CHAINS = {
    b"odd": [b"tab\there", b"line\nfeed", "nbsp\u00a0x".encode(), "ls\u2028ps\u2029".encode(),
             b"bad\xff\xfeutf8", "e\u0301\u0308combining".encode(), "end.txt".encode()],
    b"wide": ["\U0001F600\U0001F4C1 emoji".encode(), "\u4e2d\u6587\u8def\u5f84".encode(),
              "\U00020000 plane2".encode(), b"CON", b"a:b?", b"trail ", "f\u00a0\t.txt".encode()],
    b"deep": [("level%02d_" % i).encode() + b"d" * 20 for i in range(14)] + [b"leaf.bin"],
    b"m1": [b"aaaa", b"f"],
    b"m22": [b"xxxx", b"g"],
}

ALL = ["odd", "wide", "deep"]
TWO = ["m1", "m22"]
MAP = "--map=wide=https://contoso.sharepoint.com/sites/hr/Shared%20Documents"

# name, arguments; "{out}" is the folder that the saved files go to.
CASES = [
    ("listing", ["10"] + ALL),
    ("listing-high", ["60"] + ALL),
    ("null", ["-0", "10"] + ALL),
    ("threshold-files", ["--txt={out}/r.txt", "--docx={out}/r.docx", "--csv={out}/r.csv",
                         "--json={out}/r.jsonl", "12"] + ALL),
    ("threshold-txt-stdout", ["--txt=-", "12"] + ALL),
    ("threshold-json-stdout", ["--json=-", "0"] + ALL),
    ("threshold-plan", ["--plan", "12"] + ALL),
    ("threshold-plan-two", ["--plan", "3"] + TWO),
    ("threshold-html", ["--html={out}/r.html", "12"] + ALL),
    ("threshold-baseline", ["--baseline=base/before.csv", "12"] + ALL),
    ("threshold-baseline-json", ["--baseline=base/before.jsonl", "--csv={out}/r.csv", "12"] + ALL),
    ("rules-listing", ["--max-path=10"] + ALL),
    ("rules-null", ["-0", "--max-path=10"] + ALL),
    ("rules-targets", ["--target=windows", "--target=sharepoint", "--target=ustar", MAP] + ALL),
    ("rules-units", ["--max-path=40/30:utf16", "--max-name=8:bytes", "--max-name=6:nfd-chars",
                     "--forbid-chars=\t:", "--refuse-names=CON,*.bin"] + ALL),
    # Limits in every unit that the walk's own test can narrow, and one it cannot (NFD).
    ("rules-walk-test", ["--max-path=60:utf16", "--max-path=150:bytes", "--max-name=12"] + ALL),
    ("rules-walk-test-nfd", ["--max-path=60:nfd-chars"] + ALL),
    ("rules-files", ["--txt={out}/r.txt", "--docx={out}/r.docx", "--csv={out}/r.csv",
                     "--json={out}/r.jsonl", "--target=windows", "--max-path=12", MAP] + ALL),
    ("rules-name-files", ["--txt={out}/r.txt", "--docx={out}/r.docx", "--max-name=1"] + ALL),
    ("rules-plan", ["--plan", "--max-path=12", "--target=windows", "odd"]),
    ("rules-html", ["--html={out}/r.html", "--target=windows", "--max-path=12", MAP, "wide"]),
    ("rules-baseline", ["--baseline=base/before.csv", "--max-path=12"] + ALL),
    # Several operands: each hit is told to the plan under its own operand.
    ("rules-plan-all", ["--plan", "--max-path=12", "--target=windows"] + ALL),
    ("rules-plan-two", ["--plan", "--max-path=3"] + TWO),
    ("rules-html-all", ["--html={out}/r.html", "--target=windows", "--max-path=12", MAP] + ALL),
]


def make_fixture(root):
    for top, chain in CHAINS.items():
        path = os.path.join(root.encode(), top)
        os.mkdir(path)
        for name in chain[:-1]:
            path = os.path.join(path, name)
            os.mkdir(path)
        with open(os.path.join(path, chain[-1]), "wb") as f:
            f.write(b"x")
    base = os.path.join(root, "base")
    os.mkdir(base)
    # An earlier run's lists: one path still there, one gone.
    with open(os.path.join(base, "before.csv"), "wb") as f:
        f.write(b"\xef\xbb\xbfpath,length\r\nodd/tab\there,12\r\ngone/away/now,13\r\n")
    with open(os.path.join(base, "before.jsonl"), "wb") as f:
        f.write(b'{"path":"deep/level00_dddddddddddddddddddd","length":28}\n'
                b'{"path":"gone/away/now","length":13}\n')


def docx_parts(data):
    parts = []
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for info in z.infolist():
            body = z.read(info.filename)
            if info.filename == "docProps/core.xml":
                body = re.sub(rb"(<dcterms:(created|modified)[^>]*>)[^<]*", rb"\1DATE", body)
            parts.append((info.filename, body))
    return parts


def html_text(data):
    data = re.sub(rb'(<time id="scan-date">)[^<]*', rb"\1DATE", data)
    return re.sub(rb"\b\d+\.\d s\b", b"N.N s", data)


def json_text(data):
    read_json_list(data)
    data = re.sub(rb'^(\{"record":"header",.*?"host":)"(?:[^"\\]|\\.)*"', rb'\1"HOST"', data)
    return re.sub(rb'^(\{"record":"header",.*?"started":)"[^"]*","ended":"[^"]*"',
                  rb'\1"DATE","ended":"DATE"', data)


def comparable(name, data):
    if name.endswith(".docx"):
        out = b""
        for part, body in docx_parts(data):
            out += b"== " + part.encode() + b"\n" + body + b"\n"
        return out
    if name.endswith(".html"):
        return html_text(data)
    if name.endswith(".jsonl"):
        return json_text(data)
    return data


def run_case(scan, root, name, args):
    out = tempfile.mkdtemp(prefix="out-", dir=root)
    args = [a.replace("{out}", out) for a in args]
    r = subprocess.run([scan, "-q"] + args, cwd=root, env=ENV, capture_output=True, timeout=120)
    got = {"status": str(r.returncode).encode() + b"\n", "stdout": r.stdout}
    stdout_html = any(a == "--html=-" for a in args)
    if stdout_html:
        got["stdout"] = html_text(got["stdout"])
    if "--json=-" in args and r.returncode in (0, 1):
        got["stdout"] = json_text(got["stdout"])
    for f in sorted(os.listdir(out)):
        with open(os.path.join(out, f), "rb") as fh:
            got[f] = comparable(f, fh.read())
    shutil.rmtree(out)
    return got


def main():
    scan = os.path.abspath(sys.argv[1])
    record = "--record" in sys.argv[2:]
    root = tempfile.mkdtemp(prefix="kestovar-golden-")
    failures = []
    try:
        make_fixture(root)
        for name, args in CASES:
            got = run_case(scan, root, name, args)
            folder = os.path.join(GOLDEN, name)
            if record:
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                for part, data in got.items():
                    with open(os.path.join(folder, part), "wb") as fh:
                        fh.write(data)
                continue
            want = {}
            if os.path.isdir(folder):
                for part in os.listdir(folder):
                    with open(os.path.join(folder, part), "rb") as fh:
                        want[part] = fh.read()
            for part in sorted(set(want) | set(got)):
                if want.get(part) != got.get(part):
                    failures.append("%s: %s differs (%s bytes wanted, %s given)" % (
                        name, part, len(want.get(part, b"")), len(got.get(part, b""))))
    finally:
        shutil.rmtree(root)
    for f in failures:
        print(f)
    if not record:
        print("%d cases, %d differences" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
