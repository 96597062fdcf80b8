"""Saved scans for the tests of --from: a live run's --json list with the header record that
kestovar-scan writes in front of its hits.

Where the program under test writes the header itself (and takes --label), its own file is used
as it is; otherwise the header is made here from the run's status line and the hits, field for
field as the program writes it, and "folder": true is added to the records of folders.
"""
import base64
import json
import os
import re
import subprocess

SCHEMA = "kestovar-scan/1"


def writes_header(scan):
    out = subprocess.run([scan, "--help"], capture_output=True, text=True).stdout
    return "--label" in out


def header(label, host, operands, threshold=None, rules=(), maps=(), checked=0, hits=0,
           unreadable=(), left_out=(), schema=SCHEMA):
    return {"record": "header", "schema": schema, "tool": "kestovar-scan", "version": "0.1.0",
            "label": label, "host": host, "operands": list(operands), "threshold": threshold,
            "rules": list(rules), "maps": [{"from": f, "to": t} for f, t in maps],
            "started": "2026-12-21T13:00:00Z", "ended": "2026-12-21T13:00:05Z",
            "counts": {"checked": checked, "hits": hits, "unreadable": len(unreadable),
                       "left_out": sum(n for _, n in left_out)},
            "left_out": [{"pattern": p, "folders": n} for p, n in left_out],
            "unreadable": [{"path": p, "reason": r} for p, r in unreadable]}


def write(path, head, records):
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(head, ensure_ascii=False, separators=(",", ":")) + "\n")
        for r in records:
            f.write((r if isinstance(r, str) else
                     json.dumps(r, ensure_ascii=False, separators=(",", ":"))) + "\n")


def path_of(out, cwd):
    return out if os.path.isabs(out) else os.path.join(cwd or ".", out)


def saved_scan(scan, out, args, operands, label=None, host="testhost", cwd=None, env=None):
    """Runs `scan ARGS... OPERANDS...` with --json=OUT; returns the run. `args` hold the
    threshold or the rule options."""
    own = writes_header(scan)
    extra = ["--label=" + label] if own and label is not None else []
    run = subprocess.run([scan, "--json=" + out] + extra + list(args) + list(operands),
                         capture_output=True, cwd=cwd, env=env, timeout=300)
    if own:
        # One machine plays each server: its host is the one asked for.
        with open(path_of(out, cwd), encoding="utf-8", errors="surrogateescape") as f:
            lines = f.readlines()
        head = json.loads(lines[0])
        head["host"] = host
        lines[0] = json.dumps(head, ensure_ascii=False, separators=(",", ":")) + "\n"
        with open(path_of(out, cwd), "w", encoding="utf-8", errors="surrogateescape") as f:
            f.writelines(lines)
        return run
    path = path_of(out, cwd)
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        lines = [line.rstrip("\n") for line in f if line.strip()]
    records = []
    for line in lines:
        r = json.loads(line)
        p = os.path.join((cwd or ".").encode(), base64.b64decode(r["path_base64"])
                         if "path_base64" in r else r["path"].encode())
        if os.path.isdir(p) and not os.path.islink(p):
            r["folder"] = True
        records.append(r)
    m = re.search(rb"([0-9,]+) entr(?:y|ies) checked", run.stderr)
    checked = int(m.group(1).replace(b",", b"")) if m else 0
    rules = [a for a in args if a.startswith("--") and not a.startswith("--map")]
    maps = [tuple(a[len("--map="):].split("=", 1)) for a in args if a.startswith("--map=")]
    threshold = None if rules else int(args[0])
    unreadable = [(m.group(1).decode(), m.group(2).decode()) for m in
                  re.finditer(rb"kestovar-scan: '([^']*)': (.*)", run.stderr)]
    write(path, header(label, host, operands, threshold, rules, maps, checked, len(records),
                       unreadable), records)
    return run
