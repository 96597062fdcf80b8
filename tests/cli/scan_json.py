"""kestovar-scan's --json lists read as every test should read them: each line checked against
the schema file the program installs (share/kestovar-scan.schema.json), the first line a
header record, every other line a hit record.

    header, hits = read_json_list(data)      # bytes or str; raises AssertionError when wrong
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
RECORD = jsonschema.Draft202012Validator(SCHEMA)
HIT = jsonschema.Draft202012Validator({"oneOf": [{"$ref": "#/$defs/threshold_hit"},
                                                 {"$ref": "#/$defs/rules_hit"}],
                                       "$defs": SCHEMA["$defs"]})


def _errors(validator, value):
    return "; ".join("%s at %s" % (e.message, "/".join(map(str, e.absolute_path)) or "top")
                     for e in validator.iter_errors(value))


def read_json_list(data):
    """The header record and the hit records of a --json list, each line validated."""
    text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    assert text.endswith("\n"), "a --json list ends with a line end: %r" % text[-80:]
    lines = text.split("\n")[:-1]
    assert lines, "a --json list holds at least its header"
    records = []
    for number, line in enumerate(lines, 1):
        # JSON Lines: one object a line, nothing around it.
        assert line == line.strip() and line.startswith("{"), "line %d: %r" % (number, line[:80])
        record = json.loads(line)
        validator = HEADER if number == 1 else HIT
        errors = _errors(validator, record)
        assert not errors, "line %d is no %s record: %s\n%s" % (
            number, "header" if number == 1 else "hit", errors, line[:300])
        assert not _errors(RECORD, record), "line %d matches no single record kind" % number
        records.append(record)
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
