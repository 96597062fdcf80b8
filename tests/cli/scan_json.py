"""kestovar-scan's --json lists read as every test should read them: each line checked against
the schema file the program installs (share/kestovar-scan.schema.json), the first line a
header record, every other line a hit record.

    header, hits = read_json_list(data)      # bytes or str; raises AssertionError when wrong
    scan_json.py FILE [EVERY]                # the same in a process of its own
"""
import json
import os

import jsonschema

SCHEMA_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "share",
                           "kestovar-scan.schema.json")

with open(SCHEMA_FILE, encoding="utf-8") as _f:
    SCHEMA = json.load(_f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)


def _validator(definition):
    return jsonschema.Draft202012Validator({"$ref": "#/$defs/" + definition,
                                            "$defs": SCHEMA["$defs"]})


HEADER = _validator("header")
THRESHOLD_HIT = _validator("threshold_hit")
RULES_HIT = _validator("rules_hit")
RECORD = jsonschema.Draft202012Validator(SCHEMA)


def _errors(validator, value):
    return "; ".join("%s at %s" % (e.message, "/".join(map(str, e.absolute_path)) or "top")
                     for e in validator.iter_errors(value))


def read_json_list(data, every=1):
    """The header record and the hit records of a --json list, each line validated (with
    `every`, the header and each every-th line, for lists of many thousand lines)."""
    text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    assert text.endswith("\n"), "a --json list ends with a line end: %r" % text[-80:]
    lines = text.split("\n")[:-1]
    assert lines, "a --json list holds at least its header"
    records = []
    for number, line in enumerate(lines, 1):
        # JSON Lines: one object a line, nothing around it.
        assert line == line.strip() and line.startswith("{"), "line %d: %r" % (number, line[:80])
        records.append(json.loads(line))
    # The schema as a whole takes each record as exactly one kind; the kind is known by a
    # key of its own, which is how a reader tells them apart too.
    for number, record in enumerate(records, 1):
        if number == 1:
            kind, validator = "header", HEADER
        elif "length" in record:
            kind, validator = "threshold hit", THRESHOLD_HIT
        else:
            kind, validator = "rules hit", RULES_HIT
        if number > 1 and number % every:
            continue
        errors = _errors(validator, record)
        assert not errors, "line %d is no %s record: %s\n%s" % (
            number, kind, errors, lines[number - 1][:300])
        if number <= 3:
            assert not _errors(RECORD, record), "line %d is not one record of the schema" % number
    header = records[0]
    assert list(header) == list(SCHEMA["$defs"]["header"]["required"]), list(header)
    assert header["counts"]["hits"] == len(records) - 1, (header["counts"], len(records) - 1)
    assert header["started"] <= header["ended"], (header["started"], header["ended"])
    assert header["counts"]["left_out"] == sum(p["folders"] for p in header["left_out"])
    assert header["counts"]["unreadable"] >= len(header["unreadable"])
    kinds = {"threshold_hit" if "length" in r else "rules_hit" for r in records[1:]}
    if header["threshold"] is None:
        assert header["rules"], "a rules run names its rules"
        assert kinds <= {"rules_hit"}, kinds
    else:
        assert header["rules"] == [] and header["maps"] == [], "a threshold run has no rules"
        assert kinds <= {"threshold_hit"}, kinds
    return header, records[1:]


if __name__ == "__main__":
    # scan_json.py FILE [EVERY]: validates a saved list in a process of its own, so that a
    # test that measures the program's memory keeps its own small; prints the hits' count.
    import sys
    with open(sys.argv[1], "rb") as f:
        print(len(read_json_list(f.read(), int(sys.argv[2]) if len(sys.argv) > 2 else 1)[1]))
